#include "core/api/export.hpp"

#include <filesystem>
#include <utility>

#include "core/api/frame.hpp"
#include "core/blobs/export_project.hpp"

namespace quorvella_core::api {

runtime::asio::awaitable<Answer<blobs::export_::Exported>> export_project(Core core, runtime::BlockingPool& pool,
                                                                          std::string project_id,
                                                                          std::string folder) {
  Result<blobs::export_::Exported> out = Error::other("export did not run");
  try {
    auto task = blobs::export_::export_project(core.db, pool, core.cloud_media, std::move(project_id),
                                               std::filesystem::path(std::move(folder)));
    out = co_await std::move(task);
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return say(std::move(out).error());
  co_return std::move(out).value();
}

}  // namespace quorvella_core::api
