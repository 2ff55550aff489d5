#include "core/blobs/export_project.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/json_pretty.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/store/blocking.hpp"
#include "core/store/export.hpp"
#include "core/store/files.hpp"

namespace quorvella_core::blobs::export_ {

namespace fs = std::filesystem;

namespace {

struct Read {
  std::string name;
  Rows rows;
  std::vector<Wanted> files;
};

// One snapshot, so the export never holds a picture whose run came after it was read.
Result<Read> read_all(const db::Db& db, const std::string& project) {
  return db::read_snapshot(db, [&](const db::Connection& r) -> Result<Read> {
    BOOST_OUTCOME_TRY(auto name, r.query_optional<std::string>("SELECT name FROM projects WHERE id = ?1", project));
    if (!name) return Error::rejected("That project doesn't exist");
    BOOST_OUTCOME_TRY(Rows tables, rows(r, project));
    BOOST_OUTCOME_TRY(std::vector<Wanted> wanted, files(r, project));
    return Read{std::move(*name), std::move(tables), std::move(wanted)};
  });
}

Result<void> write_manifest(const fs::path& folder, const std::string& project, Rows& rows) {
  boost::json::object manifest;
  manifest["format"] = "quorvella-project";
  manifest["version"] = 1;
  manifest["project"] = project;
  manifest["exported_at"] = db::now();
  manifest["tables"] = std::move(rows.tables);
  const std::string text = quorvella_base::json::pretty(manifest);
  return store::write_atomic(folder / "project.json", std::as_bytes(std::span(text.data(), text.size())));
}

// Where the file can be copied from, if anywhere: here, or brought back by the engine.
std::optional<fs::path> source_of(const Wanted& w, Media* media, const std::string& project) {
  std::error_code ec;
  if (fs::is_regular_file(w.source, ec)) return w.source;
  if (!media || !w.want) return {};
  std::shared_ptr<Fetching> download = media->fetching(project, *w.want);
  if (!download) return {};
  const std::optional<bool> ok = download->wait_until(std::chrono::seconds(3600));
  if (ok.value_or(false) && fs::is_regular_file(download->dest, ec)) return download->dest;
  return {};
}

// True when the file was copied.
bool copy_one(const Wanted& w, const fs::path& folder, Media* media, const std::string& project) {
  const std::optional<fs::path> from = source_of(w, media, project);
  if (!from) return false;
  const fs::path to = folder / "files" / w.rel;
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return false;
  if (auto copied = store::export_file(*from, to); !copied) {
    spdlog::warn("export: {}", copied.error().to_string());
    return false;
  }
  return true;
}

Error job_died(std::exception_ptr failure) { return Error::from_exception(failure); }

}  // namespace

runtime::asio::awaitable<Result<Exported>> export_project(db::Db db, runtime::BlockingPool& pool,
                                                          std::shared_ptr<Media> media, std::string project,
                                                          fs::path chosen) {
  auto read_job = [&]() -> Result<Read> {
    std::error_code ec;
    if (!fs::is_directory(chosen, ec)) return Error::rejected("That folder isn't there any more");
    return read_all(db, project);
  };
  auto reading = store::blocking_or(pool, std::move(read_job), job_died);
  Result<Read> read = co_await std::move(reading);
  if (!read) co_return std::move(read).error();
  Read& got = read.value();

  auto make_job = [&]() -> Result<fs::path> {
    BOOST_OUTCOME_TRY(fs::path folder, fresh_folder(chosen, got.name));
    if (auto written = write_manifest(folder, project, got.rows); !written) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      return std::move(written).error();
    }
    return folder;
  };
  auto making = store::blocking_or(pool, std::move(make_job), job_died);
  Result<fs::path> made = co_await std::move(making);
  if (!made) co_return std::move(made).error();
  const fs::path folder = made.value();

  Exported out{folder, got.rows.count, 0, {}};
  for (const Wanted& w : got.files) {
    // One file at a time; a download holds only its own pool thread while it is awaited.
    auto copy_job = [&]() -> Result<bool> { return copy_one(w, folder, media.get(), project); };
    auto copying = store::blocking_or(pool, std::move(copy_job), job_died);
    Result<bool> copied = co_await std::move(copying);
    if (copied && copied.value()) {
      ++out.files;
    } else {
      out.missing.push_back(w.rel);
    }
  }
  co_return out;
}

}  // namespace quorvella_core::blobs::export_
