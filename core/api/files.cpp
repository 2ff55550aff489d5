/*
 * Carries out the page's operations on a film's documents and gives back either the value or a
 * sentence. An operation that changes the library checks the rights first, then writes to the
 * store, and announces the change once that has succeeded, so a refusal leaves the store as it
 * was. The two adding operations are coroutines that send their rights check to the blocking pool;
 * the others work on the calling thread. Listing and finding a path ask for no edit right.
 */
#include "core/api/files.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include "base/unicode.hpp"
#include "core/api/frame.hpp"
#include "core/blobs/bring_here.hpp"
#include "core/context/file.hpp"
#include "core/files/add.hpp"
#include "core/sharing/sharing.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::api {

namespace fs = std::filesystem;
namespace ev = hub::events;

namespace {

constexpr const char* no_add = "Only people with Development access add project files";

// The edit right, then Development access, refused with the operation's own sentence.
Answer<void> may_change_library(const Core& core, std::string_view project_id, const char* refusal) {
  // The edit right comes first, so a viewer gets that sentence and not the one about Development
  // access.
  BOOST_OUTCOME_TRY(may_edit(core, project_id));
  BOOST_OUTCOME_TRY(bool dev, answer(context::has_development(core.db, project_id)));
  if (!dev) return Sentence{refusal};
  return quorvella_base::outcome::success();
}

// The library changed: the page reloads the film's context, and the Brief is drafted anew.
void library_changed(const Core& core, std::string_view project_id, bool plan) {
  core.hub.send(ev::ProjectContextChanged{std::string(project_id)});
  // A rename passes plan as false: the page still reloads, but no new Brief is asked for. Without
  // an assistant only the event goes out.
  if (plan && core.assistant) core.assistant->schedule_brief(project_id);
}

// The rights of adding, on the blocking pool: they read the database.
runtime::asio::awaitable<Answer<void>> may_add(const Core& core, runtime::BlockingPool& pool,
                                               const std::string& project_id, bool in_project) {
  // The lambda borrows the arguments by reference. That holds because the co_await below keeps
  // this coroutine and its caller suspended, with their frames alive, until the check is done. The
  // guarded call sits inside, so an exception on the pool thread becomes an answer there.
  auto check = [&]() -> Answer<void> {
    return guarded([&]() -> Answer<void> {
      if (in_project) return may_change_library(core, project_id, no_add);
      return may_edit(core, project_id);
    });
  };
  co_return co_await runtime::spawn_blocking(pool, check);
}

}  // namespace

Answer<std::vector<files::ProjectFile>> list_files(const Core& core, std::string_view project_id) {
  return guarded([&]() -> Answer<std::vector<files::ProjectFile>> { return answer(files::list(core.db, project_id)); });
}

runtime::asio::awaitable<Answer<std::vector<files::ProjectFile>>> add_files(Core core, runtime::BlockingPool& pool,
                                                                            std::string project_id,
                                                                            std::vector<std::string> paths,
                                                                            bool in_project) {
  using Out = Answer<std::vector<files::ProjectFile>>;
  try {
    if (auto ok = co_await may_add(core, pool, project_id, in_project); !ok) co_return Out(std::move(ok).error());
    std::vector<files::ProjectFile> out;
    for (const std::string& path : paths) {
      // Awaited one at a time, so the answer keeps the order of the paths and the first failure
      // ends the loop. With a, b and c where b fails, a stays stored, c is never tried, and the
      // answer is b's sentence.
      auto added = co_await files::add_path(core.db, pool, project_id, fs::path(path), in_project);
      if (!added) {
        // The documents added before it stay; the page reloads the list after any answer.
        const std::string label = quorvella_base::unicode::lossy(fs::path(path).filename().string());
        // The label is the file name without its folders: for /a/b.pdf the answer starts with
        // "b.pdf: ".
        co_return Sentence{label + ": " + sentence_for(std::move(added).error())};
      }
      out.push_back(std::move(added).value());
    }
    if (in_project) library_changed(core, project_id, true);
    co_return out;
  } catch (...) {
    co_return as_sentence(Error::from_exception(std::current_exception()));
  }
}

runtime::asio::awaitable<Answer<files::ProjectFile>> add_file_bytes(Core core, runtime::BlockingPool& pool,
                                                                    RawRequest request) {
  using Out = Answer<files::ProjectFile>;
  try {
    const auto film = request.header("x-project");
    // Refused before the rights are looked at, since both the check and the store need to know the
    // film.
    if (!film) co_return Sentence{"missing project"};
    const std::string project_id(*film);
    std::string name = unpercent(request.header("x-name").value_or("file"));
    // A missing header, or any value but "1", stores the file outside the library, and then the
    // edit right alone is enough.
    const bool in_project = request.header("x-in-project") == "1";
    if (auto ok = co_await may_add(core, pool, project_id, in_project); !ok) co_return Out(std::move(ok).error());
    auto added =
        co_await files::add_bytes(core.db, pool, project_id, std::move(name), std::move(request.body), in_project);
    if (!added) co_return as_sentence(std::move(added).error());
    if (in_project) library_changed(core, project_id, true);
    co_return std::move(added).value();
  } catch (...) {
    co_return as_sentence(Error::from_exception(std::current_exception()));
  }
}

Answer<files::ProjectFile> rename_file(const Core& core, std::string_view project_id, std::string_view file_id,
                                       std::string_view name) {
  return guarded([&]() -> Answer<files::ProjectFile> {
    BOOST_OUTCOME_TRY(may_change_library(core, project_id, "Only people with Development access rename project files"));
    BOOST_OUTCOME_TRY(auto renamed, answer(files::rename(core.db, project_id, file_id, name)));
    library_changed(core, project_id, false);
    return renamed;
  });
}

Answer<void> delete_file(const Core& core, std::string_view project_id, std::string_view file_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_change_library(core, project_id, "Only people with Development access remove project files"));
    BOOST_OUTCOME_TRY(answer(files::delete_file(core.db, project_id, file_id)));
    library_changed(core, project_id, true);
    return quorvella_base::outcome::success();
  });
}

// Turns on the library flag of a file that is already stored, so its id stays the same. The
// rights, the refusal and the new Brief are those of adding to the library.
Answer<void> keep_file(const Core& core, std::string_view project_id, std::string_view file_id) {
  return guarded([&]() -> Answer<void> {
    BOOST_OUTCOME_TRY(may_change_library(core, project_id, no_add));
    BOOST_OUTCOME_TRY(answer(files::set_in_project(core.db, project_id, file_id, true)));
    library_changed(core, project_id, true);
    return quorvella_base::outcome::success();
  });
}

Answer<std::string> file_path(const Core& core, std::string_view project_id, std::string_view file_id) {
  return guarded([&]() -> Answer<std::string> {
    BOOST_OUTCOME_TRY(auto file, answer(files::get(core.db, project_id, file_id)));
    if (blobs::bring_here(core.db, file.path, std::chrono::seconds(60))) return std::move(file.path);
    // There are three outcomes here: a failed read gives its own sentence, no role means the file
    // can't arrive from elsewhere, and any role means it still may, so the person is asked to try
    // again.
    BOOST_OUTCOME_TRY(auto role, answer(sharing::role(*core.db.read(), project_id)));
    // A film only on this computer has nowhere to bring the file from.
    if (!role) return Sentence{"That file is missing. Add it again."};
    return Sentence{"That file isn't on this computer yet. Try again in a moment."};
  });
}

}  // namespace quorvella_core::api
