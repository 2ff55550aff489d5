/*
 * Cleans up at launch in a fixed order: old temporary files among the backups, old events,
 * long-deleted rows with their documents, long-deleted films, then the folders of the remaining
 * films. One report is passed through the steps and collects what each removed. For the last step
 * the names and hashes the database still uses are gathered once, and each film folder is compared
 * with them. Only that step watches the deadline; it saves the film it stopped at, so the next
 * launch goes on from there.
 */
#include "core/sweep/sweep.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "core/bring/keep.hpp"
#include "core/db/db.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/locks/locked.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/purge.hpp"
#include "core/reads/read.hpp"
#include "core/repo/settings.hpp"
#include "core/store/hash.hpp"
#include "core/sync/origin.hpp"
#include "schema/registry.hpp"

namespace quorvella_core::sweep {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvella_base::unicode::lossy;
using quorvella_base::unicode::nfc;

namespace {

constexpr auto hour = 3600s;
// These three are 14, 30 and 90 days in seconds; 14 × 86,400 gives 1,209,600.
constexpr auto fortnight = 1'209'600s;
constexpr auto month = 2'592'000s;
constexpr auto quarter = 7'776'000s;
// Bounds the work of one launch: a backlog of 50,000 old events takes three launches, lowest ids
// first.
constexpr std::int64_t events_per_launch = 20000;
constexpr const char* next_key = "sweep_next_project";
constexpr const char* skip_key = "sweep_skip_once";

// The seven sub-folders swept file by file, in order.
constexpr const char* stored_folders[] = {"images", "thumbs", "uploads", "files", "videos", "posters", "strips"};

locks::Locked<Clock>& clock_slot() {
  static locks::Locked<Clock> slot{Clock([] { return std::chrono::steady_clock::now(); })};
  return slot;
}

Time clock_now() {
  // The clock is copied out under the lock and called after the lock is released, so a slow clock
  // doesn't hold up set_clock.
  Clock c = *clock_slot().locked();
  return c();
}

// What an error says, without our "(os error N)" suffix: the guard's refusal reads as its sentence.
std::string why(const Error& e) { return e.io() ? e.io()->message : e.to_string(); }

bool is_temp(std::string_view name) { return name.find(".tmp-") != std::string_view::npos; }

// One listed entry of a folder, read without following a link.
struct Entry {
  std::string name;
  struct stat st;
};

struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// The entries of a folder whose status could be read; false when it can't be listed.
bool list(const fs::path& folder, std::vector<Entry>& out) {
  // Cleared before the folder is opened, so a caller that ignores the result sees no entries when
  // the listing fails, not those of an earlier folder.
  out.clear();
  Dir dir{::opendir(folder.c_str())};
  if (!dir.d) return false;
  const int fd = ::dirfd(dir.d);
  while (const dirent* e = ::readdir(dir.d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{std::string(name), {}};
    // An entry that vanished since it was listed is skipped. A link is reported as a link, so the
    // regular-file and directory checks of the callers pass it over.
    if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(std::move(entry));
  }
  return true;
}

// Temporary files among one folder's listed entries, over an hour old.
void temp_pass(const fs::path& folder, const std::vector<Entry>& entries, db::Instant now, Swept& report,
               bool backups = false) {
  for (const Entry& e : entries) {
    // The readable form serves the match only; the removal below uses the name exactly as the
    // folder gave it.
    const std::string name = lossy(e.name);
    if (!is_temp(name) && !(backups && name.ends_with(".db.tmp"))) continue;
    // A younger temporary file may belong to a write still under way. An age of exactly one hour
    // still stays.
    if (!S_ISREG(e.st.st_mode) || age(e.st, now) <= hour) continue;
    remove(folder / e.name, report, static_cast<std::uint64_t>(e.st.st_size), true);
  }
}

bool past(Time deadline) { return clock_now() >= deadline; }

// The guard against a folder that looks mostly unknown: true when `unused` must stay.
bool too_many(const fs::path& folder, std::uint64_t unused, std::uint64_t examined, std::string_view what) {
  // Fewer than three are removed whatever their share; from three on, more than half blocks the
  // removal. So 3 of 6 go (6 is not above 6), while 3 of 5 stay (6 is above 5).
  if (unused < 3 || 2 * unused <= examined) return false;
  spdlog::warn("{}: {} of {} {} have no row; left as they are", folder.string(), unused, examined, what);
  return true;
}



// The removal of one variant folder: its files directly inside, counted before it goes.
void remove_variants(const fs::path& folder, Swept& report) {
  // Files in deeper folders are removed as well but not counted.
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<Entry> entries;
  list(folder, entries);
  for (const Entry& e : entries) {
    if (!S_ISREG(e.st.st_mode)) continue;
    ++files;
    bytes += static_cast<std::uint64_t>(e.st.st_size);
  }
  if (auto allowed = bring::keep::check(folder); !allowed) {
    spdlog::warn("couldn't remove {}: {}", folder.string(), why(allowed.error()));
    return;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  // The counters are raised only after the whole folder is gone, so a removal that failed halfway
  // adds nothing to the report.
  if (ec) {
    spdlog::warn("couldn't remove {}: {}", folder.string(), ec.message());
    return;
  }
  report.unused_files += files;
  report.unused_bytes += bytes;
  ++report.variant_folders;
}

// A decimal position that fits 64 bits without sign, one leading "+" allowed; else 0.
std::uint64_t position(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view s = *text;
  // from_chars takes no plus sign, so it is cut off by hand. "+7" gives 7; "-7", "++7", an empty
  // text and a number too large for 64 bits give 0, which starts the walk at the first film.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

// A long-deleted document's file, with what names it.
struct OldFile {
  std::string project;
  std::string rel;
  fs::path path;
};

std::vector<OldFile> old_files(const db::Db& db, const std::string& cutoff) {
  std::vector<OldFile> out;
  db::ReadRef r = db.read();
  auto listed = r->for_each(
      "SELECT f.project_id, p.dir, f.rel_path, f.rel_text_path FROM project_files /*all*/ f JOIN projects p ON "
      "p.id = f.project_id WHERE f.deleted_at < ?1 AND p.account_id IS NULL AND f.kind <> 'image'",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(std::string project, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(std::string dir, row.get<std::string>(1));
        for (int i = 2; i < 4; ++i) {
          BOOST_OUTCOME_TRY(std::optional<std::string> rel, row.get<std::optional<std::string>>(i));
          // One row can give two files, the document and its text. A relative path is joined to
          // the film folder only after valid_rel accepts it.
          if (rel && quorvella_schema::valid_rel(*rel)) out.push_back({project, *rel, fs::path(dir) / *rel});
        }
        return success();
      },
      cutoff);
  if (!listed) {
    spdlog::warn("couldn't list old deleted files: {}", listed.error().to_string());
    // A listing that broke off midway is dropped whole, so none of its files are removed on this
    // run.
    out.clear();
  }
  return out;
}

// Documents share "files/" + 8 id characters + name: a row left after the purge still needs it.
bool still_named(const db::Db& db, const OldFile& f) {
  auto named = db.read()->query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM project_files /*all*/ WHERE project_id = ?1 AND ?2 IN (rel_path, "
      "rel_text_path, rel_thumb_path))",
      f.project, f.rel);
  // A failed query counts as still named: the file stays when the answer isn't known.
  return !named || named.value();
}

void remove_old_files(const db::Db& db, const std::vector<OldFile>& files, Swept& report) {
  for (const OldFile& f : files) {
    if (still_named(db, f)) continue;
    struct stat st;
    // A path listed twice is gone by its second turn and is skipped here, so it is counted once.
    if (::stat(f.path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) remove(f.path, report, static_cast<std::uint64_t>(st.st_size), false);
  }
}

void old_projects(const db::Db& db, const std::string& cutoff, Swept& report) {
  // Collected in full first, so the listing is finished before the purge starts deleting the rows
  // it reads.
  std::vector<std::pair<std::string, std::string>> films;
  auto listed = db.read()->for_each(
      "SELECT id, dir FROM projects WHERE account_id IS NULL AND deleted_at < ?1",
      [&](const db::Row& row) -> Result<void> {
        BOOST_OUTCOME_TRY(std::string id, row.get<std::string>(0));
        BOOST_OUTCOME_TRY(std::string dir, row.get<std::string>(1));
        films.emplace_back(std::move(id), std::move(dir));
        return success();
      },
      cutoff);
  if (!listed) {
    spdlog::warn("couldn't remove old deleted projects: {}", listed.error().to_string());
    return;
  }
  // A film whose rows are gone is never listed again, so its folder is handed back now or never.
  for (const auto& [id, dir] : films) {
    // A failure skips this film alone, and its folder isn't reported because its rows may remain.
    if (auto purged = repo::purge::purge(db, repo::purge::Film{id}); !purged) {
      spdlog::warn("couldn't remove old deleted projects: {}", purged.error().to_string());
      continue;
    }
    // The folder isn't deleted here; it is only reported, and only when the guard allows it.
    if (bring::keep::check(dir)) report.folders.emplace_back(dir);
  }
}

// Steps 6 to 11: the per-film sweep; a failure ends it with "the file sweep stopped".
Result<void> films(const db::Db& db, db::Instant now, Time deadline, Swept& report) {
  BOOST_OUTCOME_TRY(auto skip, repo::settings::setting(db, skip_key));
  if (skip) {
    spdlog::info("sweep: no stored files removed on the first launch after the upgrade");
    // The mark is deleted as it is honoured, so it holds back the file sweep of one launch only.
    BOOST_OUTCOME_TRY(db.conn()->execute("DELETE FROM settings WHERE key = ?1", skip_key));
    return success();
  }
  BOOST_OUTCOME_TRY(auto accounts, repo::purge::account_projects(db));
  BOOST_OUTCOME_TRY(auto all, repo::projects::list_projects(db));
  std::vector<fs::path> folders;
  for (const auto& p : all) {
    if (!accounts.contains(p.id)) folders.emplace_back(p.dir);
  }
  // Besides saving the queries below, this keeps n above zero for the remainder that picks the
  // start.
  if (folders.empty()) return success();

  // Each lookup must succeed before any film folder is touched: with an incomplete set, files in
  // use would look unused.
  Keep keep;
  BOOST_OUTCOME_TRY(keep.names, referenced(db));
  BOOST_OUTCOME_TRY(keep.picture_hashes, hashes_of(db, "SELECT hash FROM images UNION SELECT sha256 FROM uploads"));
  BOOST_OUTCOME_TRY(keep.all_hashes, hashes_of(db, "SELECT hash FROM videos"));
  keep.all_hashes.insert(keep.picture_hashes.begin(), keep.picture_hashes.end());

  BOOST_OUTCOME_TRY(auto saved, repo::settings::setting(db, next_key));
  const std::uint64_t n = folders.size();
  // The saved position may come from a longer list: 7 with five films left starts at 2.
  const std::uint64_t start = position(saved) % n;
  std::uint64_t next = start;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = (start + i) % n;
    // With five films and a start of 3 the order is 3, 4, 0, 1, 2. If the time runs out at 0, then
    // 0 is saved and that film comes first next launch. A full round saves its own start again.
    if (past(deadline) || !project(folders[at], keep, now, deadline, report)) {
      report.stopped = true;
      next = at;
      break;
    }
  }
  return repo::settings::set_setting(db, next_key, std::to_string(next));
}

}  // namespace

void set_clock(Clock clock) { *clock_slot().locked() = std::move(clock); }

std::chrono::nanoseconds age(const struct stat& st, db::Instant now) {
  auto at = [](const timespec& ts) {
    return db::Instant(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  };
  // A file copied in with its old modification time kept has a recent status change, so taking the
  // later of the two treats it as new.
  const db::Instant last = std::max(at(st.st_mtim), at(st.st_ctim));
  return now > last ? now - last : std::chrono::nanoseconds(0);
}

void remove(const fs::path& path, Swept& report, std::uint64_t size, bool temp) {
  if (auto allowed = bring::keep::check(path); !allowed) {
    spdlog::warn("couldn't remove {}: {}", path.string(), why(allowed.error()));
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    spdlog::warn("couldn't remove {}: {}", path.string(), std::error_code(errno, std::generic_category()).message());
    return;
  }
  // Reached only after the guard agreed and the unlink succeeded. Temporary files are counted by
  // number alone; their size isn't added.
  if (temp) {
    ++report.temp_files;
  } else {
    ++report.unused_files;
    report.unused_bytes += size;
  }
}

Result<Names> referenced(const db::Conn& c) {
  Names out;
  db::ReadRef r = c.read();
  BOOST_OUTCOME_TRY(r->for_each(
      "SELECT path FROM images_here UNION ALL SELECT thumb_path FROM images_here UNION ALL SELECT path FROM "
      "uploads_here UNION ALL SELECT thumb_path FROM uploads_here UNION ALL SELECT rel_path FROM project_files "
      "/*all*/ UNION ALL SELECT rel_text_path FROM project_files /*all*/ UNION ALL SELECT rel_thumb_path FROM "
      "project_files /*all*/ UNION ALL SELECT path FROM videos_here UNION ALL SELECT poster_path FROM videos_here "
      "UNION ALL SELECT strip_path FROM videos_here UNION ALL SELECT path FROM legacy_paths",
      [&](const db::Row& row) -> Result<void> {
        if (row.is_null(0)) return success();
        const std::string value = row.text(0);
        const std::string_view v = value;
        // Only the part after the last slash is kept: "files/a/plan.pdf" gives "plan.pdf", and a
        // value ending in a slash gives nothing. A name used by one film therefore protects files
        // of that name in all the films swept.
        const std::size_t slash = v.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? v : v.substr(slash + 1);
        // project() puts the names it finds on disk through the same two conversions; if one side
        // changed alone, accented names could stop matching and files in use would look unused.
        if (!last.empty()) out.insert(nfc(lossy(last)));
        return success();
      }));
  return out;
}

Result<Names> hashes_of(const db::Conn& c, std::string_view sql) {
  BOOST_OUTCOME_TRY(std::vector<std::string> hashes, reads::first_texts(*c.read(), sql));
  return Names(std::make_move_iterator(hashes.begin()), std::make_move_iterator(hashes.end()));
}

// Unused files and variant folders are first gathered and removed only at the end, so running out
// of time midway removes none of them. Temporary files are removed as each folder is listed and
// stay removed even then.
bool project(const fs::path& folder, const Keep& keep, db::Instant now, Time deadline, Swept& report) {
  std::vector<Entry> entries;
  list(folder, entries);
  temp_pass(folder, entries, now, report);
  // Only the sub-folders the film has are opened: most films lack most of them, and a start with
  // many films would otherwise spend its time on folders that aren't there.
  Names present;
  // Copied out now because the loop below reuses the same vector for the listing of each
  // sub-folder.
  for (const Entry& e : entries) present.insert(e.name);
  struct Unused {
    fs::path path;
    std::uint64_t size;
  };
  std::vector<Unused> unused;
  std::uint64_t examined = 0;
  for (const char* sub : stored_folders) {
    if (!present.contains(sub)) continue;
    const fs::path dir = folder / sub;
    // One listing for both passes: the stored-file pass skips temporary files anyway.
    if (!list(dir, entries)) continue;
    temp_pass(dir, entries, now, report);
    for (const Entry& e : entries) {
      if (past(deadline)) return false;
      if (!S_ISREG(e.st.st_mode) || is_temp(e.name)) continue;
      // Files in use and files too young to go count here too, since the guard compares the unused
      // ones with everything seen.
      ++examined;
      if (keep.names.contains(nfc(lossy(e.name)))) continue;
      // The hash is the part before the first dot: "abc.png" is looked up as "abc". This keeps a
      // file whose hash has a row even when its full name isn't recorded. A name without a dot
      // goes straight to the age check.
      const std::size_t dot = e.name.find('.');
      if (dot != std::string::npos && keep.all_hashes.contains(e.name.substr(0, dot))) continue;
      if (age(e.st, now) <= fortnight) continue;
      unused.push_back({dir / e.name, static_cast<std::uint64_t>(e.st.st_size)});
    }
  }

  std::vector<fs::path> variants;
  std::uint64_t examined_variants = 0;
  const fs::path variants_dir = folder / "variants";
  // Without this, a film that has no variants folder would have the entries of its last listed
  // folder examined as variants.
  entries.clear();
  if (present.contains("variants")) list(variants_dir, entries);
  for (const Entry& e : entries) {
    if (past(deadline)) return false;
    if (!S_ISDIR(e.st.st_mode) || !store::is_hash(e.name)) continue;
    ++examined_variants;
    // The folder name is lowered before the lookup, so one written in capitals still finds its
    // picture. Only picture and upload hashes count here, not those of videos.
    if (keep.picture_hashes.contains(quorvella_base::ascii::lower(e.name)) || age(e.st, now) <= fortnight) continue;
    variants.push_back(variants_dir / e.name);
  }

  // Both guards are asked before the first removal, so either one leaves the files and the variant
  // folders alike. The film still counts as done, and the walk moves on to the next.
  if (too_many(folder, unused.size(), examined, "stored files")) return true;
  if (too_many(folder, variants.size(), examined_variants, "variant folders")) return true;
  for (const Unused& u : unused) remove(u.path, report, u.size, false);
  for (const fs::path& v : variants) remove_variants(v, report);
  return true;
}

Swept sweep(const db::Db& db, const fs::path& backups, db::Instant now, Time deadline) {
  Swept report;
  std::vector<Entry> listed;
  if (list(backups, listed)) temp_pass(backups, listed, now, report, true);

  const std::string events_cutoff = db::stamp(now - quarter);
  auto pruned = db.conn()->execute(
      "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE ts < ?1 AND kind IN ('liked', "
      "'generator_manual_edit', 'tool_call', 'protocol', 'turn_started') ORDER BY id LIMIT ?2)",
      events_cutoff, events_per_launch);
  if (pruned) {
    report.old_events = static_cast<std::uint64_t>(pruned.value());
  } else {
    spdlog::warn("couldn't prune old events: {}", pruned.error().to_string());
  }

  const std::string cutoff = db::stamp(now - month);
  // Read before the purge, which deletes the very rows that name these files. If the purge fails,
  // the list goes unused and the files stay.
  const std::vector<OldFile> files = old_files(db, cutoff);
  if (auto purged = repo::purge::purge(db, repo::purge::Before{cutoff}); purged) {
    report.old_scenes = static_cast<std::uint64_t>(purged.value().folders);
    report.old_rows = static_cast<std::uint64_t>(purged.value().rows);
    remove_old_files(db, files, report);
  } else {
    spdlog::warn("couldn't remove old deleted rows: {}", purged.error().to_string());
  }
  old_projects(db, cutoff, report);

  if (auto swept = films(db, now, deadline, report); !swept)
    spdlog::warn("the file sweep stopped: {}", swept.error().to_string());

  if (report.temp_files || report.unused_files || report.unused_bytes || report.variant_folders ||
      report.old_events || report.old_scenes || report.old_rows || !report.folders.empty() || report.stopped) {
    // Logged only when something was removed, handed back or cut short. Kilobytes are rounded
    // down, so 1,023 bytes show as 0 KB.
    spdlog::info(
        "sweep: {} temp files, {} unused files ({} KB, {} variant folders), {} old events, {} old deleted scenes, "
        "{} other old deleted rows, {} old deleted projects{}",
        report.temp_files, report.unused_files, report.unused_bytes / 1024, report.variant_folders, report.old_events,
        report.old_scenes, report.old_rows, report.folders.size(), report.stopped ? "; the rest next launch" : "");
  }
  return report;
}

Swept at_startup(const db::Db& db, const fs::path& backups, db::Instant now, std::chrono::milliseconds budget) {
  // Fixed before the first step, so time spent on the database steps shortens the walk over the
  // films. If it is used up by then, the walk stops at its first film and keeps its place.
  const Time deadline = clock_now() + budget;
  return sync::as_origin(sync::system, [&] { return sweep(db, backups, now, deadline); });
}

}  // namespace quorvella_core::sweep
