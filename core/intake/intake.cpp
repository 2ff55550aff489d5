/*
 * Takes a picture by path or by bytes through one chain: `add_path` reads the file and hands over
 * to `add_bytes`, which looks up the project, prepares the picture, stores it and inserts its row.
 * File and database work runs in lambdas on the blocking pool, and the first failure ends the
 * chain.
 */
#include "core/intake/intake.hpp"

#include "core/intake/prepare.hpp"
#include "core/repo/projects.hpp"
#include "core/store/blocking.hpp"
#include "core/store/stored.hpp"

namespace quorvella_core::intake {

namespace fs = std::filesystem;
using repo::uploads::Upload;

runtime::asio::awaitable<Result<Upload>> add_path(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                  fs::path path, std::string purpose) {
  // Checked before the read so that a wrong purpose costs no file access; `add_bytes` checks again
  // for its direct callers.
  if (auto ok = check_purpose(purpose); !ok) co_return ok.error();
  auto read = [path = std::move(path)] {
    return read_regular(path, max_bytes, "That's a folder, not an image", too_big);
  };
  auto bytes = co_await store::blocking(pool, read);
  if (!bytes) co_return bytes.error();
  co_return co_await add_bytes(std::move(db), pool, std::move(project_id), std::move(bytes).value(),
                               std::move(purpose));
}

runtime::asio::awaitable<Result<Upload>> add_bytes(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                   std::vector<std::byte> bytes, std::string purpose) {
  if (auto ok = check_purpose(purpose); !ok) co_return ok.error();
  auto store_it = [&db, &project_id, &purpose, bytes = std::move(bytes)]() mutable -> Result<Upload> {
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(db, project_id));
    BOOST_OUTCOME_TRY(auto prepared, prepare(std::move(bytes)));
    // The file is stored before the row is inserted, so a failed store leaves no row.
    BOOST_OUTCOME_TRY(auto stored, store::store_upload(film.dir, prepared));
    return repo::uploads::insert_upload(db, project_id, stored.ext, stored.hash, purpose, stored.w, stored.h);
  };
  co_return co_await store::blocking(pool, store_it);
}

}  // namespace quorvella_core::intake
