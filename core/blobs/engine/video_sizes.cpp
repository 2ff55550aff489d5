// The poster and strip of an account video: brought when the account holds them, else made here
// from the video and registered, so they are uploaded like any other file.
#include "core/blobs/engine/video_sizes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json/array.hpp>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/uuid.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/place.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "core/common/fsync.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/media/media.hpp"
#include "core/store/video.hpp"

namespace quorvella_core::blobs {

namespace fs = std::filesystem;
using quorvella_base::is_file;

namespace {

// This order carries through: `video_sizes_needed` and `make_video_sizes` both walk this list, so
// a poster comes before a strip in `missing` and in the kinds made.
constexpr const char* kinds_in_order[] = {"poster", "strip"};

// "poster" and "ab12" give "posters/ab12.webp". The same text is the path under the film folder
// and the `rel` key in `media_files`, so both uses must keep building it here.
std::string rel_of(std::string_view kind, std::string_view hash) { return fmt::format("{}s/{}.webp", kind, hash); }

// Refuses a path that exists (O_EXCL) and syncs before it answers, so bytes are on disk before the
// file gets its final name. After a failure a partial file can remain, which the caller removes.
Result<void> write_all(const fs::path& path, const std::vector<std::byte>& bytes) {
  quorvella_base::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (file.get() < 0) return quorvella_base::IoError::from_errno(errno, "couldn't write " + path.string());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take less than asked: if 60 of 100 bytes go, the next turn asks for 40 from
    // offset 60.
    const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is reported as EIO rather than looping for ever.
    if (n <= 0) return quorvella_base::IoError::from_errno(n < 0 ? errno : EIO, "couldn't write " + path.string());
    done += static_cast<std::size_t>(n);
  }
  return common::sync(file.get());
}

}  // namespace

Result<std::optional<VideoNeeds>> video_sizes_needed(const db::Conn& db, std::string_view project, std::string_view hash) {
  auto r = db.read();
  BOOST_OUTCOME_TRY(auto dir, r->query_optional<std::string>(
                                  "SELECT p.dir FROM videos v JOIN projects p ON p.id = v.project_id WHERE v.project_id = ?1 "
                                  "AND v.hash = ?2 AND v.playable = 1 AND p.account_id IS NOT NULL AND p.dir IS NOT NULL LIMIT 1",
                                  project, hash));
  // An empty optional means the question doesn't apply to this video; an empty `missing` means it
  // does and both files are here.
  if (!dir) return std::optional<VideoNeeds>{};
  VideoNeeds out;
  for (const char* kind : kinds_in_order)
    if (!is_file(fs::path(*dir) / rel_of(kind, hash))) out.missing.emplace_back(kind);
  // `missing` is judged by the disk, this by the rows, so a poster saved once and since removed
  // from this computer still counts.
  BOOST_OUTCOME_TRY(out.ever_saved, r->query_value<bool>("SELECT EXISTS (SELECT 1 FROM media_files WHERE project_id = ?1 AND "
                                                         "of_hash = ?2 AND of_size IN ('poster', 'strip') AND saved_at IS NOT NULL)",
                                                         project, hash));
  return std::optional<VideoNeeds>(std::move(out));
}

// Works in three stages: it picks the kinds under a read connection, makes the images and
// temporary files with no connection held, then places and registers them under `db.conn()`. The
// slow video work therefore blocks no database user.
Result<std::vector<std::string>> make_video_sizes(const db::Conn& db, std::string_view project, std::string_view hash,
                                                  const std::vector<std::string>& kinds) {
  std::vector<std::string> made;
  std::string dir;
  std::optional<std::string> video;
  std::vector<std::string> kept;
  {
    auto r = db.read();
    bool found = false;
    BOOST_OUTCOME_TRY(r->for_each(
        "SELECT p.dir, v.path FROM videos_here v JOIN projects p ON p.id = v.project_id WHERE v.project_id = ?1 AND "
        "v.hash = ?2 AND v.playable = 1 AND p.dir IS NOT NULL LIMIT 1",
        [&](const db::Row& row) -> Result<void> {
          BOOST_OUTCOME_TRY(dir, row.get<std::string>(0));
          BOOST_OUTCOME_TRY(video, row.get<std::optional<std::string>>(1));
          found = true;
          return success();
        },
        project, hash));
    // No matching video, or one without a path here, is an empty answer and not an error.
    if (!found || !video) return made;
    for (const char* kind : kinds_in_order) {
      // Walking the fixed list rather than `kinds` ignores unknown names and makes a repeated one
      // once.
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
      const std::string rel = rel_of(kind, hash);
      if (is_file(fs::path(dir) / rel)) continue;
      // A file the engine knows (evicted) is brought back rather than made.
      BOOST_OUTCOME_TRY(bool known, r->query_value<bool>(
                                        "SELECT EXISTS (SELECT 1 FROM media_files WHERE project_id = ?1 AND rel = ?2)", project, rel));
      if (!known) kept.push_back(kind);
    }
  }
  if (kept.empty() || !is_file(*video)) return made;
  BOOST_OUTCOME_TRY(auto probe, media::probe(*video));
  // One call yields both images, even when only one of them is kept.
  BOOST_OUTCOME_TRY(auto bytes, quorvella_core::store::video_size_bytes(*video, probe));

  std::vector<std::pair<std::string, fs::path>> written;  // kind, temporary file
  for (const std::string& kind : kept) {
    const fs::path dest = fs::path(dir) / rel_of(kind, hash);
    // Beside its destination, so on the same file system, with a random suffix so that two runs
    // for one video don't meet on the O_EXCL open.
    const fs::path tmp = dest.parent_path() / fmt::format(".{}.webp.tmp-{}", hash, quorvella_base::to_hex(quorvella_base::uuid_v4()));
    BOOST_OUTCOME_TRY(bring::keep::check(dest));
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return quorvella_base::IoError::from_errno(ec.value(), "couldn't make " + dest.parent_path().string());
    if (auto w = write_all(tmp, kind == "poster" ? bytes.poster : bytes.strip); !w) {
      fs::remove(tmp, ec);
      return std::move(w).error();
    }
    written.emplace_back(kind, tmp);
  }

  // The rows are asked again under this connection, because one may have been added while the
  // images were being made.
  auto w = db.conn();
  for (const auto& [kind, tmp] : written) {
    const std::string rel = rel_of(kind, hash);
    std::error_code ec;
    BOOST_OUTCOME_TRY(bool known, w->query_value<bool>(
                                      "SELECT EXISTS (SELECT 1 FROM media_files WHERE project_id = ?1 AND rel = ?2)", project, rel));
    bool placed = false;
    if (!known) {
      auto p = place_new(tmp, fs::path(dir) / rel);
      if (!p) {
        fs::remove(tmp, ec);
        return std::move(p).error();
      }
      placed = p.value();
    }
    fs::remove(tmp, ec);
    // A file that was known or not placed by this call is neither registered nor reported: the
    // answer names only what this call put there.
    if (!placed) continue;
    // Registering follows placing, so the row never names a file that has yet to be put there.
    BOOST_OUTCOME_TRY(register_file(*w, project, dir, Found{rel, std::string(hash), kind, "size"}));
    made.push_back(kind);
  }
  return made;
}

// Answers true only when the original isn't here, the account reports a wanted kind missing, holds
// none of those asked for, and never confirmed one before. Every other outcome is false, a failed
// call and a successful making included. The strings are taken by value because they must outlive
// each suspension.
boost::asio::awaitable<bool> Engine::video_sizes(std::string project, std::string hash) {
  auto need = [&](const db::Db& db) { return video_sizes_needed(db, project, hash); };
  auto needs = co_await blocking<std::optional<VideoNeeds>>(rt_->blocking(), db_, need);
  if (!needs || !needs.value() || needs.value()->missing.empty() || halted()) co_return false;
  const VideoNeeds needed = *needs.value();
  auto headers = co_await token_->headers();
  if (!headers) co_return false;
  boost::json::array items;
  for (const auto& kind : needed.missing) items.push_back(item(Size{hash, kind}));
  boost::json::object body;
  body["items"] = std::move(items);
  body["project"] = project;
  auto answered = co_await call("/v1/blobs/view-urls", std::move(body), *headers);
  if (!answered || answered.value().status != 200) co_return false;
  const auto* o = answered.value().body.if_object();
  const auto* list_v = o ? o->if_contains("items") : nullptr;
  const auto* list = list_v ? list_v->if_array() : nullptr;
  std::vector<std::string> to_make;
  bool held = false;
  // Answers are matched by position: entry i belongs to `missing[i]`, so the items must be sent in
  // that same order.
  for (std::size_t i = 0; i < needed.missing.size(); ++i) {
    const Want want = Size{hash, needed.missing[i]};
    const auto* entry = list && i < list->size() ? (*list)[i].if_object() : nullptr;
    const auto* missing = entry ? entry->if_contains("missing") : nullptr;
    // Only an explicit true counts as missing. An absent or malformed entry counts as held, so an
    // unclear answer never leads to making a file.
    if (missing && missing->is_bool() && missing->as_bool()) {
      to_make.push_back(needed.missing[i]);
      missed(project, want);
    } else {
      held = true;
      // The account may hold this kind after all, so an earlier miss must not stand.
      misses_.locked()->erase(key_of(project, want));
      fetching_dropped(project, want);
    }
  }
  if (to_make.empty()) co_return false;
  if (here(project, Original{hash})) {
    auto make = [&](const db::Db& db) { return make_video_sizes(db, project, hash, to_make); };
    auto made = co_await blocking<std::vector<std::string>>(rt_->blocking(), db_, make);
    if (!made) {
      spdlog::warn("media: couldn't make a video's poster and strip here: {} project={} hash={}", made.error().to_string(),
                   project, hash);
      co_return false;
    }
    if (!made.value().empty()) {
      // These kinds went through `missed` in the loop above; their entries are cleared before the
      // event tells listeners to look again. One event covers both kinds, as it carries only the
      // hash.
      for (const auto& kind : made.value()) misses_.locked()->erase(key_of(project, Size{hash, kind}));
      hub_.send(hub::events::MediaReady{hash});
    }
    co_return false;
  }
  // With both kinds lacking, a poster reported missing and a strip held give false, since `held`
  // is set.
  co_return !needed.ever_saved && !held;
}

}  // namespace quorvella_core::blobs
