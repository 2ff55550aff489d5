#include "core/files/add.hpp"

#include <system_error>

#include <spdlog/spdlog.h>

#include "base/bytes.hpp"
#include "core/bring/keep.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/files/extract.hpp"
#include "core/files/names.hpp"
#include "core/intake/intake.hpp"
#include "core/intake/prepare.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/projects.hpp"
#include "core/store/blocking.hpp"
#include "core/store/files.hpp"
#include "core/store/hash.hpp"
#include "core/store/repair.hpp"

namespace quorvella_core::files {

namespace fs = std::filesystem;

namespace {

// A file name may hold 255 bytes; the store writes "." + name + ".tmp-" + 32 hex digits first.
constexpr std::size_t name_max = 255 - 1 - 5 - 32;

std::string id_part(std::string_view id) {
  const auto underscore = id.find('_');
  return std::string(underscore == std::string_view::npos ? id : id.substr(underscore + 1));
}

// Removal of what this add stored; a failure to remove is no reason to fail.
void remove_quietly(const std::optional<fs::path>& path) {
  if (path) (void)bring::keep::remove_file(*path);
}

// Whether `path`, links resolved, lies strictly inside `folder`.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

// The files one add wrote: removed again when it goes out of scope unless the add recorded them,
// so an add that fails in any way, a thrown exception included, leaves no file behind.
struct StoredCopy {
  StoredCopy() = default;
  StoredCopy(const StoredCopy&) = delete;
  StoredCopy& operator=(const StoredCopy&) = delete;
  ~StoredCopy() {
    if (kept) return;
    remove_quietly(path);
    remove_quietly(text_path);
  }

  std::optional<fs::path> path;
  std::optional<fs::path> text_path;
  std::optional<std::int64_t> pages;
  std::int64_t size = 0;
  bool kept = false;
};

Result<void> store_copy(StoredCopy& out, const fs::path& folder, std::string_view id, std::string_view safe,
                        std::span<const std::byte> bytes, std::string_view kind) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return quorvella_base::IoError::from_errno(ec.value(), folder.string());
  const fs::path path = folder / stored_name(id, safe);
  BOOST_OUTCOME_TRY(store::write_atomic(path, bytes));
  out.path = path;
  BOOST_OUTCOME_TRY(auto extracted, extract(kind, quorvella_base::text_of(bytes)));
  auto& [text, pages] = extracted;
  if (pages) out.pages = static_cast<std::int64_t>(*pages);
  if (text && enough_text(*text)) {
    const fs::path text_path = folder / (id_part(id) + ".txt");
    BOOST_OUTCOME_TRY(store::write_atomic(text_path, quorvella_base::bytes_of(*text)));
    out.text_path = text_path;
  }
  out.size = static_cast<std::int64_t>(bytes.size());
  return success();
}

// Records `f` unless a live document of the same film and content was recorded meanwhile; then
// that one is the answer. The check and the insert are one unit of work.
Result<std::optional<ProjectFile>> insert_unless_twin(const db::Db& db, const ProjectFile& f,
                                                      const std::optional<fs::path>& text_path, std::string_view hash) {
  return db.atomic([&](db::Tx& tx) -> Result<std::optional<ProjectFile>> {
    BOOST_OUTCOME_TRY(auto twin, find_by_hash(tx.connection(), f.project_id, hash));
    if (twin) return twin;
    BOOST_OUTCOME_TRY(insert(tx, f, text_path, hash));
    return std::optional<ProjectFile>{};
  });
}

// A duplicate's answer: the row, moved into the library when asked for.
Result<ProjectFile> answer_twin(const db::Db& db, ProjectFile row, bool in_project) {
  if (!in_project || row.in_project) return row;
  BOOST_OUTCOME_TRY(set_in_project(db, row.project_id, row.id, true));
  return get(db, row.project_id, row.id);
}

// Makes sure a duplicate's file is sound, writing only inside the film's own folder for it:
// a synced row may name any path.
Result<void> repair_twin(const db::Db& db, const ProjectFile& row, std::span<const std::byte> bytes) {
  BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(db, row.project_id));
  const bool picture = row.kind == "image";
  const fs::path home = fs::path(film.dir) / (picture ? "uploads" : "files");
  if (!inside(row.path, home)) {
    spdlog::warn("documents: {} lies outside {}; left as it is", row.path, home.string());
    return success();
  }
  if (picture) {
    return store::repair_hashed(row.path, [&]() -> Result<std::vector<std::byte>> {
      return intake::prepare(std::vector<std::byte>(bytes.begin(), bytes.end()));
    });
  }
  return store::ensure_bytes(row.path, bytes);
}

}  // namespace

std::string stored_name(std::string_view id, std::string_view safe) {
  std::string head = id_part(id) + "-";
  return head + std::string(cut_to_bytes(safe, name_max - std::min(name_max, head.size())));
}

runtime::asio::awaitable<Result<ProjectFile>> add_bytes(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                        std::string name, std::vector<std::byte> bytes,
                                                        bool in_project) {
  if (bytes.size() > max_bytes) co_return too_big(bytes.size());
  auto kind = kind_of(name, bytes);
  if (!kind) co_return unsupported(name);
  const std::string hash = store::hash(bytes);

  auto duplicate = [&]() -> Result<std::optional<ProjectFile>> {
    BOOST_OUTCOME_TRY(auto twin, find_by_hash(*db.read(), project_id, hash));
    if (!twin) return twin;
    BOOST_OUTCOME_TRY(repair_twin(db, *twin, bytes));
    BOOST_OUTCOME_TRY(auto answer, answer_twin(db, std::move(*twin), in_project));
    return std::optional<ProjectFile>(std::move(answer));
  };
  auto found = co_await store::blocking(pool, duplicate);
  if (!found) co_return found.error();
  if (found.value()) co_return std::move(*found.value());

  ProjectFile f;
  f.id = repo::new_id("fil");
  f.project_id = project_id;
  f.name = safe_name(name);
  f.kind = *kind;
  f.in_project = in_project;

  if (f.kind == "image") {
    auto upload = co_await intake::add_bytes(db, pool, project_id, bytes, "reference");
    if (!upload) co_return upload.error();
    f.path = upload.value().path;
    f.thumb_path = upload.value().thumb_path;
    f.bytes = static_cast<std::int64_t>(bytes.size());
    f.upload_id = upload.value().id;
    f.created_at = db::now();
    // The upload's files are shared by every document and upload of that picture: never removed here.
    auto record = [&]() -> Result<ProjectFile> {
      BOOST_OUTCOME_TRY(auto twin, insert_unless_twin(db, f, std::nullopt, hash));
      if (twin) return answer_twin(db, std::move(*twin), in_project);
      return f;
    };
    co_return co_await store::blocking(pool, record);
  }

  auto add = [&]() -> Result<ProjectFile> {
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(db, project_id));
    StoredCopy copy;
    BOOST_OUTCOME_TRY(store_copy(copy, fs::path(film.dir) / "files", f.id, f.name, bytes, f.kind));
    f.path = copy.path->string();
    f.pages = copy.pages;
    f.bytes = copy.size;
    f.has_text = copy.text_path.has_value();
    f.created_at = db::now();
    BOOST_OUTCOME_TRY(auto twin, insert_unless_twin(db, f, copy.text_path, hash));
    if (twin) return answer_twin(db, std::move(*twin), in_project);
    copy.kept = true;
    return f;
  };
  co_return co_await store::blocking(pool, add);
}

runtime::asio::awaitable<Result<ProjectFile>> add_path(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                       fs::path path, bool in_project) {
  auto read = [&path] { return intake::read_regular(path, max_bytes, "That's a folder, not a file", too_big); };
  auto bytes = co_await store::blocking(pool, read);
  if (!bytes) co_return bytes.error();
  std::string name = last_component(path.string()).value_or("file");
  co_return co_await add_bytes(std::move(db), pool, std::move(project_id), std::move(name), std::move(bytes).value(),
                               in_project);
}

}  // namespace quorvella_core::files
