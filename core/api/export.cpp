/*
 * Runs the film export as a coroutine and turns both kinds of failure, an error result and a
 * thrown exception, into one sentence for the page.
 */
#include "core/api/export.hpp"

#include <filesystem>
#include <utility>

#include "core/api/frame.hpp"
#include "core/blobs/export_project.hpp"

namespace quorvella_core::api {

runtime::asio::awaitable<Answer<blobs::film_export::Exported>> export_project(Core core, runtime::BlockingPool& pool,
                                                                          std::string project_id,
                                                                          std::string folder) {
  Result<blobs::film_export::Exported> out = Error::other("export did not run");
  try {
    // Both strings are coroutine parameters taken by value, so they outlive each suspension and
    // can be moved on here.
    out = co_await blobs::film_export::export_project(core.db, pool, core.cloud_media, std::move(project_id),
                                                      std::filesystem::path(std::move(folder)));
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return as_sentence(std::move(out).error());
  co_return std::move(out).value();
}

}  // namespace quorvella_core::api
