#include "core/blobs/export_project.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/store/blocking.hpp"
#include "core/store/export.hpp"
#include "core/store/files.hpp"

namespace quorvella_core::blobs::film_export {

namespace fs = std::filesystem;

namespace {

// What the export reads before it writes anything.
struct Read {
  std::string name;
  std::string manifest;  // "project.json" as it is written
  std::int64_t rows = 0;
  std::vector<Wanted> files;
};

// "project.json" laid out as `json::pretty` lays out {"exported_at", "format", "project",
// "tables", "version"}, each row laid out as text as it is read rather than held as a value: the
// whole file is in memory before anything is written, so a failed read leaves nothing behind.
Result<std::int64_t> lay_out(const db::Connection& r, const std::string& project, std::string& text) {
  text += "{\n  \"exported_at\": ";
  quorvella_base::json::write_string(text, db::now());
  text += ",\n  \"format\": \"quorvella-project\",\n  \"project\": ";
  quorvella_base::json::write_string(text, project);
  text += ",\n  \"tables\": ";
  BOOST_OUTCOME_TRY(std::int64_t count, rows(r, project, 1, text));
  text += ",\n  \"version\": 1\n}";
  return count;
}

// The name, the rows and the files, in one snapshot, so the export never holds a picture whose
// run came after it was read.
Result<Read> read_film(const db::Db& db, const std::string& project) {
  return db::read_snapshot(db, [&](const db::Connection& r) -> Result<Read> {
    BOOST_OUTCOME_TRY(std::optional<std::string> name,
                      r.query_optional<std::string>("SELECT name FROM projects WHERE id = ?1", project));
    if (!name) return Error::rejected("That project doesn't exist");
    Read out{std::move(*name), {}, 0, {}};
    BOOST_OUTCOME_TRY(out.rows, lay_out(r, project, out.manifest));
    BOOST_OUTCOME_TRY(out.files, files(r, project));
    return out;
  });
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

// The copies of one export, shared by the job that waits for them and its helpers on the pool.
// Each takes the next file until none is left; a helper that starts after that does nothing.
struct Copies {
  Copies(std::vector<Wanted> files, fs::path folder, Media* media, std::string project)
      : files(std::move(files)), folder(std::move(folder)), media(media), project(std::move(project)),
        count(this->files.size()), copied(count, 0) {}

  void run() {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        copied[i] = copy_one(files[i], folder, media, project);
      } catch (...) {
        spdlog::warn("export: {}", job_died(std::current_exception()).to_string());
      }
    }
  }
  void help() {
    {
      std::lock_guard lock(mutex);
      if (next >= count) return;
      ++helping;
    }
    run();
    std::lock_guard lock(mutex);
    if (--helping == 0) done.notify_all();
  }
  // Waits for the helpers still copying.
  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return helping == 0; });
  }

  const std::vector<Wanted> files;
  const fs::path folder;
  Media* const media;
  const std::string project;
  const std::size_t count;
  std::vector<char> copied;  // one slot per file, each written by the one copy that took it
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t helping = 0;
};

struct Made {
  std::int64_t rows = 0;
  std::shared_ptr<Copies> copies;
};

// Everything is read before anything is written; then the folder, "project.json" (the folder
// goes again when it can't be written), and only then the files.
Result<Made> make_export(const db::Db& db, runtime::BlockingPool& pool, Media* media, const std::string& project,
                         const fs::path& chosen, std::size_t at_once) {
  std::error_code ec;
  if (!fs::is_directory(chosen, ec)) return Error::rejected("That folder isn't there any more");
  BOOST_OUTCOME_TRY(Read film, read_film(db, project));
  BOOST_OUTCOME_TRY(fs::path folder, fresh_folder(chosen, film.name));
  if (auto written = store::write_atomic(folder / "project.json", std::as_bytes(std::span(film.manifest))); !written) {
    fs::remove_all(folder, ec);
    return std::move(written).error();
  }
  film.manifest = std::string();
  auto copies = std::make_shared<Copies>(std::move(film.files), std::move(folder), media, project);
  // This job copies too, so it asks the pool for one helper fewer.
  for (std::size_t k = 1; k < std::min(at_once, copies->count); ++k)
    pool.submit([copies] { copies->help(); });
  copies->run();
  copies->wait();
  return Made{film.rows, std::move(copies)};
}

}  // namespace

runtime::asio::awaitable<Result<Exported>> export_project(db::Db db, runtime::BlockingPool& pool,
                                                          std::shared_ptr<Media> media, std::string project,
                                                          fs::path chosen, std::size_t at_once) {
  // The copies run side by side; the answer lists them in the files' order all the same.
  auto export_job = [&]() -> Result<Made> { return make_export(db, pool, media.get(), project, chosen, at_once); };
  Result<Made> made = co_await store::blocking_or(pool, export_job, job_died);
  if (!made) co_return std::move(made).error();
  const Copies& copies = *made.value().copies;

  Exported out{copies.folder, made.value().rows, 0, {}};
  for (std::size_t i = 0; i < copies.count; ++i) {
    if (copies.copied[i]) {
      ++out.files;
    } else {
      out.missing.push_back(copies.files[i].rel);
    }
  }
  co_return out;
}

}  // namespace quorvella_core::blobs::film_export
