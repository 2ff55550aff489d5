/*
 * Takes pictures and uploads into a film and lists them. The adding operations ask may_edit before
 * they hand on a path or bytes. The two that add images call added_events once the rows are in, so
 * a failed add announces nothing. add_image_bytes runs its steps itself: find the place, check the
 * size, store the file, insert the row. The coroutines hold their text and request arguments by
 * value, so views and references into them last across the awaits.
 */
#include "core/api/uploads.hpp"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/api/frame.hpp"
#include "core/common/text.hpp"
#include "core/intake/intake.hpp"
#include "core/intake/prepare.hpp"
#include "core/repo/projects.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::api {

namespace fs = std::filesystem;

std::optional<std::string_view> RawRequest::header(std::string_view name) const {
  // The returned view points into headers, so it is good only while the request lives and that
  // entry is unchanged.
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  for (const char ch : it->second) {
    const auto c = static_cast<unsigned char>(ch);
    // UTF-8 letters fall outside this range: "é" arrives as 0xC3 0xA9 and gives none, which is why
    // a name has to travel as "%C3%A9". An empty value passes and comes back as an empty view, not
    // as none.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return std::string_view(it->second);
}

namespace {

// The picture's name in messages: the last part of what was given, else "this picture".
std::string picture_name(std::string_view given) {
  // "scans/tree.png" gives "tree.png"; "scans/" has no last part and ends as "this picture".
  std::string name = quorvella_base::unicode::lossy(fs::path(std::string(given)).filename().string());
  if (common::text::trim(name).empty()) return "this picture";
  return name;
}

// The guard on the blocking pool: it reads the database.
runtime::asio::awaitable<Answer<void>> may_edit_off(const Core& core, runtime::BlockingPool& pool,
                                                    const std::string& project_id) {
  // The job refers to the caller's core and project_id, so this must be awaited at once, as the
  // callers here do.
  auto check = [&]() -> Answer<void> { return may_edit(core, project_id); };
  co_return co_await runtime::spawn_blocking(pool, check);
}

}  // namespace

runtime::asio::awaitable<Answer<std::vector<models::Image>>> add_images(Core core, runtime::BlockingPool& pool,
                                                                        std::string project_id,
                                                                        std::optional<std::string> folder_id,
                                                                        std::vector<std::string> paths,
                                                                        std::string from) {
  using Out = Answer<std::vector<models::Image>>;
  try {
    // The refusal is wrapped again because an Answer<void> has to become this operation's answer
    // type.
    if (auto ok = co_await may_edit_off(core, pool, project_id); !ok) co_return Out(std::move(ok).error());
    std::vector<fs::path> files(paths.begin(), paths.end());
    auto added =
        co_await added::add_paths(core.db, pool, project_id, std::move(folder_id), std::move(from), std::move(files));
    if (!added) co_return as_sentence(std::move(added).error());
    // Reads the added images, so it has to run before they are moved into the answer.
    added_events(core, project_id, added.value());
    co_return std::move(added.value().images);
  } catch (...) {
    // Without this an exception would go on to whoever awaits the coroutine instead of becoming a
    // sentence.
    co_return as_sentence(Error::from_exception(std::current_exception()));
  }
}

runtime::asio::awaitable<Answer<std::vector<models::Image>>> add_image_bytes(Core core, runtime::BlockingPool& pool,
                                                                             RawRequest request) {
  using Out = Answer<std::vector<models::Image>>;
  try {
    // A value with bytes outside visible ASCII reads as missing too and gets the same refusal.
    const auto film = request.header("x-project");
    if (!film) co_return Sentence{"missing project"};
    const std::string project_id(*film);
    if (auto ok = co_await may_edit_off(core, pool, project_id); !ok) co_return Out(std::move(ok).error());

    std::optional<std::string> folder;
    if (auto scene = request.header("x-scene"); scene && !scene->empty()) folder = std::string(*scene);
    // Only a header that reads as none becomes "pasted"; an empty one stays empty and goes to
    // check_from below.
    const std::string from(request.header("x-from").value_or("pasted"));
    const auto given = request.header("x-name");
    const std::string name = picture_name(given ? unpercent(*given) : std::string());
    if (auto ok = added::check_from(from); !ok) co_return as_sentence(std::move(ok).error());

    // The folder and the film first, then the size: an oversized body is refused before it is
    // handed to the pool.
    auto where = [&]() -> Result<std::pair<std::optional<std::string>, fs::path>> {
      BOOST_OUTCOME_TRY(auto lands, added::home(core.db, project_id, folder));
      BOOST_OUTCOME_TRY(auto row, repo::projects::get_project(core.db, project_id));
      return std::pair(std::move(lands), fs::path(row.dir));
    };
    auto found = co_await store::blocking(pool, where);
    if (!found) co_return as_sentence(std::move(found).error());
    // A body of exactly max_bytes passes.
    if (request.body.size() > intake::max_bytes) {
      co_return Sentence{fmt::format("{} is {} MB; the limit is 25 MB", name, intake::mib_up(request.body.size()))};
    }

    // The body is moved into the job, not copied, and the job moves it on to store_one, so it can
    // run only once.
    auto store_it = [&dir = found.value().second, &name, bytes = std::move(request.body)]() mutable {
      return added::store_one(dir, name, std::move(bytes));
    };
    auto stored = co_await store::blocking(pool, store_it);
    if (!stored) co_return as_sentence(std::move(stored).error());

    // Runs after the file is stored, so a picture that failed to store gets no row. The folder is
    // the one found before the size check.
    auto record = [&]() {
      return added::insert(core.db, project_id, found.value().first, from, {std::move(stored).value()});
    };
    auto inserted = co_await store::blocking(pool, record);
    if (!inserted) co_return as_sentence(std::move(inserted).error());
    added_events(core, project_id, inserted.value());
    co_return std::move(inserted.value().images);
  } catch (...) {
    co_return as_sentence(Error::from_exception(std::current_exception()));
  }
}

runtime::asio::awaitable<Answer<repo::uploads::Upload>> add_upload(Core core, runtime::BlockingPool& pool,
                                                                   std::string project_id, std::string path,
                                                                   std::string purpose) {
  using Out = Answer<repo::uploads::Upload>;
  try {
    if (auto ok = co_await may_edit_off(core, pool, project_id); !ok) co_return Out(std::move(ok).error());
    // project_id is moved only now, when the permission check that referred to it has finished.
    co_return answer(
        co_await intake::add_path(core.db, pool, std::move(project_id), fs::path(std::move(path)), std::move(purpose)));
  } catch (...) {
    co_return as_sentence(Error::from_exception(std::current_exception()));
  }
}

runtime::asio::awaitable<Answer<repo::uploads::Upload>> add_upload_bytes(Core core, runtime::BlockingPool& pool,
                                                                         RawRequest request) {
  using Out = Answer<repo::uploads::Upload>;
  try {
    const auto film = request.header("x-project");
    if (!film) co_return Sentence{"missing project"};
    std::string project_id(*film);
    if (auto ok = co_await may_edit_off(core, pool, project_id); !ok) co_return Out(std::move(ok).error());
    // The default is the same purpose that list_uploads asks for. A header that is present but
    // empty is passed on empty.
    std::string purpose(request.header("x-purpose").value_or("reference"));
    co_return answer(
        co_await intake::add_bytes(core.db, pool, std::move(project_id), std::move(request.body), std::move(purpose)));
  } catch (...) {
    co_return as_sentence(Error::from_exception(std::current_exception()));
  }
}

Answer<std::vector<added::AddedImage>> list_added(const Core& core, std::string_view project_id) {
  return guarded(
      [&]() -> Answer<std::vector<added::AddedImage>> { return answer(added::list_added(core.db, project_id)); });
}

Answer<std::vector<repo::uploads::Upload>> list_uploads(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::vector<repo::uploads::Upload>> {
    // Uploads kept for any other purpose are left out of this list.
    return answer(repo::uploads::list_uploads(core.db, project_id, "reference"));
  });
}

Answer<std::vector<added::FilmRef>> film_references(const Core& core, std::string_view project_id) {
  return guarded(
      [&]() -> Answer<std::vector<added::FilmRef>> { return answer(added::film_references(core.db, project_id)); });
}

}  // namespace quorvella_core::api
