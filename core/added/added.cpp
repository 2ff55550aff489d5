/*
 * Takes pictures from outside into a project and lists them again. Both ways in, paths and bytes,
 * share one coroutine: a first blocking job resolves the folder and stores the files, a second
 * records them as one finished run in a single transaction. Rows are written only once the whole
 * batch is stored, so one unreadable picture fails the call with none recorded. A picture already
 * visible in the same folder is answered with its existing row instead of a new one.
 */
#include "core/added/added.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/unicode.hpp"
#include "core/common/text.hpp"
#include "core/db/time.hpp"
#include "core/db/tx.hpp"
#include "core/intake/prepare.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/ids.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/read.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/settings.hpp"
#include "core/store/blocking.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::added {

namespace fs = std::filesystem;

namespace {

// Neither the picture nor its run is hidden.
#define QUORVELLA_VISIBLE \
  "(i.hidden_at IS NULL AND NOT EXISTS (SELECT 1 FROM runs hr WHERE hr.id = i.run_id AND hr.hidden_at IS NOT NULL))"

Error unreadable(std::string_view name) { return Error::rejected(fmt::format("Couldn't read {} as an image", name)); }

// The first "That file" and then the first "That image" of a limit sentence made to name the picture.
std::string naming(std::string sentence, std::string_view name) {
  // Each phrase is replaced at most once and a sentence with neither comes back unchanged. With
  // the name cat.png, "That file is too big" becomes "cat.png is too big".
  for (std::string_view that : {"That file", "That image"}) {
    if (auto at = sentence.find(that); at != std::string::npos) sentence.replace(at, that.size(), name);
  }
  return sentence;
}

// One row of the list_added query: the picture, and where its run says it came from.
struct AddedRow {
  models::Image image;
  std::optional<std::string> from;
};

// The query must select the run's column under the name added_from beside the picture's own
// columns, since both are read from the same row.
Result<AddedRow> added_row(const db::Row& row) {
  AddedRow out;
  BOOST_OUTCOME_TRY(out.image, repo::images::image_row(row));
  BOOST_OUTCOME_TRY(out.from, row.get<std::optional<std::string>>("added_from"));
  return out;
}

// A missing text becomes an explicit null, so the key is present in the object either way.
boost::json::value text_or_null(const std::optional<std::string>& t) {
  return t ? boost::json::value(*t) : boost::json::value(nullptr);
}

}  // namespace

boost::json::value to_json(const AddedImage& a) {
  return boost::json::object{{"image", models::to_json(a.image)},
                             {"home", text_or_null(a.home)},
                             {"from", text_or_null(a.from)},
                             {"created_at", a.created_at}};
}

boost::json::value to_json(const FilmRef& r) {
  return boost::json::object{{"image", models::to_json(r.image)}, {"label", text_or_null(r.label)}, {"kind", r.kind}};
}

// The match is exact and case-sensitive: "chat" passes, "Chat" and an empty string are refused.
Result<void> check_from(std::string_view from) {
  if (from == "computer" || from == "pasted" || from == "chat") return success();
  return Error::rejected("from must be computer, pasted or chat");
}

// Resolves the folder asked for to the one the pictures are recorded in; none means the project
// itself. For a variant, scene or asset the answer is generation_folder's and may differ from the
// folder asked for, so callers must record under the result. Any other kind is refused.
Result<std::optional<std::string>> home(const db::Db& db, std::string_view project_id,
                                        const std::optional<std::string>& folder_id) {
  if (!folder_id || folder_id->empty()) {
    // The project is looked up only for its error: an unknown one fails here, before anything is
    // stored.
    BOOST_OUTCOME_TRY(repo::projects::get_project(db, project_id));
    return std::optional<std::string>{};
  }
  BOOST_OUTCOME_TRY(auto folder, repo::scenes::get_scene(db, project_id, *folder_id));
  if (folder.kind == "variant" || folder.kind == "scene" || folder.kind == "asset") {
    BOOST_OUTCOME_TRY(auto lands, repo::runs::generation_folder(db, project_id, folder.id));
    return std::optional<std::string>(std::move(lands));
  }
  // The refusal names an asset directly inside the folder as a hint, the first by code with case
  // ignored: of "b2" and "A1" it names A1. Without one, the plain sentence below is used.
  BOOST_OUTCOME_TRY(auto first, db.read()->query_optional<std::string>(
                                    "SELECT code FROM live_scenes WHERE parent_id = ?1 AND kind = 'asset' "
                                    "ORDER BY code COLLATE NOCASE LIMIT 1",
                                    folder.id));
  if (first) return Error::rejected(fmt::format("Add it inside an asset, like {}", *first));
  return Error::rejected("Add it inside an asset");
}

// Gives the file's bytes with the name that later messages use for it. The checks run from cheap
// to costly, so an oversized file is refused by its stat, without being read.
Result<std::pair<std::vector<std::byte>, std::string>> read_path(const fs::path& path) {
  std::string name = quorvella_base::unicode::lossy(path.filename().string());
  // A path ending in a slash has an empty file name, so "/tmp/" is reported as "Couldn't read this
  // picture as an image".
  if (common::text::trim(name).empty()) name = "this picture";
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted. Folders, pipes and
  // devices are refused before a read that could block or never end.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return unreadable(name);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > intake::max_bytes) {
    return Error::rejected(fmt::format("{} is {} MB; the limit is 25 MB", name, intake::mib_up(size)));
  }
  // The cap is one byte past the limit, which leaves room to tell a file that grew after the stat
  // from one exactly at the limit.
  auto bytes = intake::read_at_most(path, size, intake::max_bytes + 1);
  if (!bytes) return unreadable(name);
  return std::pair(std::move(bytes).value(), std::move(name));
}

// Prepares and stores one picture, turning failures into sentences that name it. Errors of the
// store other than an undecodable image pass through as they are.
Result<store::Stored> store_one(const fs::path& film_dir, std::string_view name, std::vector<std::byte> bytes) {
  auto prepared = intake::prepare(std::move(bytes));
  if (!prepared) {
    const auto* text = prepared.error().text();
    // The kind is tested before the text is dereferenced. The limit sentence is recognised by its
    // wording, so it must keep "the limit is"; without that phrase the person would only hear that
    // the picture couldn't be read.
    if (prepared.error().is(Error::Kind::Rejected) && text->find("the limit is") != std::string::npos) {
      return Error::rejected(naming(*text, name));
    }
    return unreadable(name);
  }
  auto stored = store::store_image(film_dir, prepared.value());
  // Only a picture that doesn't decode is the person's to hear about; a failing disk is ours.
  if (!stored && stored.error().is(Error::Kind::Image)) return unreadable(name);
  return stored;
}

// Records a stored batch and answers one picture per input, in input order, repeats included. The
// folder must already have gone through home(), as it is written unchecked. When nothing is new,
// no run is made and run_id stays none.
Result<Inserted> insert(const db::Db& db, std::string_view project_id, const std::optional<std::string>& folder_id,
                        std::string_view from, const std::vector<store::Stored>& stored) {
  struct Written {
    std::vector<std::string> ids;  // one per stored picture
    std::optional<std::string> run_id;
    // Counts the rows written, which can be fewer than the ids.
    std::size_t fresh = 0;
  };
  auto written = db.atomic([&](db::Tx& tx) -> Result<Written> {
    const db::Connection& c = tx.connection();
    std::vector<std::string> ids;
    std::vector<const store::Stored*> fresh;  // the new pictures, in order of first appearance
    std::vector<std::string> fresh_ids;
    for (const auto& s : stored) {
      // IS rather than = lets a null folder match a null scene_id, so pictures loose in the
      // project are recognised too. A hidden picture doesn't count as there and is added anew;
      // among several matches the oldest answers.
      BOOST_OUTCOME_TRY(auto there,
                        c.query_optional<std::string>(
                            "SELECT i.id FROM images i JOIN runs r ON r.id = i.run_id WHERE i.project_id = ?1 "
                            "AND i.hash = ?2 AND i.scene_id IS ?3 AND r.source = 'added' AND " QUORVELLA_VISIBLE
                            " ORDER BY i.created_at, i.idx LIMIT 1",
                            project_id, s.hash, folder_id));
      if (there) {
        ids.push_back(*there);
        continue;
      }
      // The query above can't see repeats within the batch, as its rows aren't written yet. For
      // new hashes A, B, A the third takes the first one's id: three ids, two new pictures.
      std::optional<std::string> twin;
      for (std::size_t k = 0; k < fresh.size(); ++k) {
        if (fresh[k]->hash == s.hash) twin = fresh_ids[k];
      }
      if (twin) {
        ids.push_back(*twin);
        continue;
      }
      // The pointer goes into the caller's vector, which outlives the transaction. fresh and
      // fresh_ids grow together, so index k means the same picture in both.
      fresh.push_back(&s);
      fresh_ids.push_back(repo::new_id("img"));
      ids.push_back(fresh_ids.back());
    }
    if (fresh.empty()) return Written{std::move(ids), std::nullopt, 0};

    const std::string run_id = repo::new_id("run");
    // One instant serves the run and all its pictures, so the order within a batch rests on idx
    // and not on time.
    const std::string at = db::now();
    quorvella_gen::models::GenSettings settings;
    settings.model_id = "added";
    settings.aspect = "auto";
    settings.count = static_cast<std::uint32_t>(fresh.size());
    BOOST_OUTCOME_TRY(c.execute(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, updated_at, "
        "scene_id, source, added_from) VALUES (?1, ?2, 'added', '', ?3, 'done', 'user', ?4, ?4, ?5, 'added', ?6)",
        run_id, project_id, quorvella_gen::models::write(settings), at, folder_id, from));
    // idx counts new pictures only: the batch A, B, A writes 0 and 1, without a gap.
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      const auto& s = *fresh[k];
      BOOST_OUTCOME_TRY(
          c.execute("INSERT INTO images (id, run_id, project_id, idx, ext, w, h, hash, created_at, scene_id) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                    fresh_ids[k], run_id, project_id, static_cast<std::int64_t>(k), s.ext, std::int64_t{s.w},
                    std::int64_t{s.h}, s.hash, at, folder_id));
    }
    return Written{std::move(ids), run_id, fresh.size()};
  });
  if (!written) return written.error();
  auto& [ids, run_id, fresh] = written.value();
  // Logged after the transaction has succeeded and only when it made a run, so adding pictures
  // that are all there already leaves no event.
  if (run_id) {
    boost::json::object data;
    data["count"] = static_cast<std::int64_t>(fresh);
    data["from"] = from;
    repo::settings::log_event(db, project_id, "images_added", *run_id, data);
  }
  Inserted out;
  out.run_id = run_id;
  // Read back by id, so existing and new pictures come out in the same form.
  for (const auto& id : ids) {
    BOOST_OUTCOME_TRY(auto image, repo::images::get_image(db, id));
    out.images.push_back(std::move(image));
  }
  return out;
}

// Newest batch first, but within a batch in the order added. Sorting by run_id between the two
// keeps batches with an equal timestamp from mixing.
Result<std::vector<AddedImage>> list_added(const db::Db& db, std::string_view project_id) {
  BOOST_OUTCOME_TRY(
      auto rows, repo::read::all(*db.read(),
                                 "SELECT i.*, r.added_from AS added_from FROM images_here i JOIN runs r ON "
                                 "r.id = i.run_id WHERE i.project_id = ?1 AND r.source = 'added' AND " QUORVELLA_VISIBLE
                                 " ORDER BY i.created_at DESC, i.run_id, i.idx",
                                 added_row, project_id));
  std::vector<AddedImage> out;
  for (auto& row : rows) {
    AddedImage a{std::move(row.image), std::nullopt, std::move(row.from), {}};
    // Copied from the picture now held in a, because the row's own was moved out above.
    a.home = a.image.scene_id;
    a.created_at = a.image.created_at;
    out.push_back(std::move(a));
  }
  return out;
}

// Collects the pictures a film can refer to: those of its "look" assets first, then the added ones
// that lie in no folder. Both reads share one snapshot, so a change made between them can't leave
// the two halves disagreeing.
Result<std::vector<FilmRef>> film_references(const db::Db& db, std::string_view project_id) {
  return db::read_snapshot(db, [&](const db::Connection& r) -> Result<std::vector<FilmRef>> {
    BOOST_OUTCOME_TRY(auto assets, repo::assets::list_assets(r, project_id));
    std::vector<FilmRef> out;
    auto listed = [&](const std::string& id) {
      return std::any_of(out.begin(), out.end(), [&](const FilmRef& ref) { return ref.image.id == id; });
    };
    for (const auto& asset : assets) {
      if (asset.kind != "look") continue;
      for (const auto& variant : asset.variants) {
        // A picture shared by two variants is listed once, under the first one's label.
        if (!variant.image_id || listed(*variant.image_id)) continue;
        BOOST_OUTCOME_TRY(auto image,
                          repo::read::one(r,
                                          "SELECT * FROM images_here i WHERE i.id = ?1 AND i.project_id = ?2 "
                                          "AND " QUORVELLA_VISIBLE,
                                          repo::images::image_row, *variant.image_id, project_id));
        // A variant whose picture is hidden or belongs to another project finds no row and is
        // passed over without an error.
        if (image) out.push_back(FilmRef{std::move(*image), variant.label, "look"});
      }
    }
    BOOST_OUTCOME_TRY(
        auto loose,
        repo::read::all(r,
                        "SELECT i.* FROM images_here i JOIN runs r ON r.id = i.run_id WHERE "
                        "i.project_id = ?1 AND r.source = 'added' AND i.scene_id IS NULL AND " QUORVELLA_VISIBLE
                        " ORDER BY i.created_at DESC, i.run_id, i.idx",
                        repo::images::image_row, project_id));
    for (auto& image : loose) {
      // An added picture that is also a look keeps its earlier entry, with kind "look" and its
      // label.
      if (!listed(image.id)) out.push_back(FilmRef{std::move(image), std::nullopt, "added"});
    }
    return out;
  });
}

namespace {

// The batch stored on the blocking pool, then recorded.
runtime::asio::awaitable<Result<Inserted>> add_stored(
    db::Db db, runtime::BlockingPool& pool, std::string project_id, std::optional<std::string> folder_id,
    std::string from, std::function<Result<std::vector<store::Stored>>(const fs::path&)> store_all) {
  if (auto ok = check_from(from); !ok) co_return ok.error();
  // Capturing by reference works because the arguments are the coroutine's own copies and it stays
  // suspended until the job ends. The pool alone is a reference, so the caller must keep it alive
  // throughout.
  auto prepare = [&]() -> Result<std::pair<std::optional<std::string>, std::vector<store::Stored>>> {
    // The folder and project are resolved before any file is stored, so a wrong folder leaves
    // nothing on disk.
    BOOST_OUTCOME_TRY(auto lands, home(db, project_id, folder_id));
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(db, project_id));
    BOOST_OUTCOME_TRY(auto stored, store_all(film.dir));
    return std::pair(std::move(lands), std::move(stored));
  };
  auto stored = co_await store::blocking(pool, prepare);
  if (!stored) co_return stored.error();
  // Uses the folder home() answered, not the one asked for.
  auto record = [&]() { return insert(db, project_id, stored.value().first, from, stored.value().second); };
  co_return co_await store::blocking(pool, record);
}

}  // namespace

runtime::asio::awaitable<Result<Inserted>> add_paths(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                     std::optional<std::string> folder_id, std::string from,
                                                     std::vector<fs::path> paths) {
  co_return co_await add_stored(std::move(db), pool, std::move(project_id), std::move(folder_id), std::move(from),
                                [paths = std::move(paths)](const fs::path& dir) -> Result<std::vector<store::Stored>> {
                                  std::vector<store::Stored> out;
                                  // Files are read and stored one by one, so only one file's read
                                  // bytes are held here at a time. The first failure ends the
                                  // loop, and add_stored then records nothing.
                                  for (const auto& p : paths) {
                                    BOOST_OUTCOME_TRY(auto read, read_path(p));
                                    BOOST_OUTCOME_TRY(auto s, store_one(dir, read.second, std::move(read.first)));
                                    out.push_back(std::move(s));
                                  }
                                  return out;
                                });
}

runtime::asio::awaitable<Result<Inserted>> add_bytes(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                     std::optional<std::string> folder_id, std::string from,
                                                     std::vector<std::byte> bytes, std::string name) {
  co_return co_await add_stored(std::move(db), pool, std::move(project_id), std::move(folder_id), std::move(from),
                                [bytes = std::move(bytes), name = std::move(name)](
                                    const fs::path& dir) mutable -> Result<std::vector<store::Stored>> {
                                  // The bytes are moved out of the lambda, hence mutable; it can
                                  // serve one call only, which is all add_stored makes.
                                  BOOST_OUTCOME_TRY(auto s, store_one(dir, name, std::move(bytes)));
                                  return std::vector<store::Stored>{std::move(s)};
                                });
}

}  // namespace quorvella_core::added
