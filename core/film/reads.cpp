// The read tools the dispatcher answers itself: runs, documents, pictures, the library, scenes,
// canvases, other chats, the composer and the Brief. None changes anything or sends an event;
// each answers whole or fails.
#include <algorithm>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "core/blobs/assistant_jpeg.hpp"
#include "core/canvas/summary.hpp"
#include "core/context/file.hpp"
#include "core/context/follow.hpp"
#include "core/film/args.hpp"
#include "core/film/queued.hpp"
#include "core/film/records.hpp"
#include "core/film/results.hpp"
#include "core/film/tools.hpp"
#include "core/files/agent.hpp"
#include "core/files/documents.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/generator.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"

namespace quorvella_core::film::tools {

namespace json = boost::json;

namespace {

// The count is checked before the first lookup: eight ids pass, nine are refused.
constexpr std::size_t most_images = 8;

json::value text_block(std::string text) { return json::object{{"text", std::move(text)}, {"type", "text"}}; }

json::value image_block(std::string data) {
  return json::object{{"data", std::move(data)}, {"mimeType", "image/jpeg"}, {"type", "image"}};
}

json::value blocks_result(json::array content) {
  json::object o;
  o.emplace("content", std::move(content));
  o.emplace("kind", "blocks");
  return o;
}

// The ids of `image_ids` when it is an array of texts; anything else is none.
std::vector<std::string> image_ids_of(const json::value& a) {
  std::vector<std::string> ids;
  const json::value* v = args::arg(a, "image_ids");
  if (!v || !v->is_array()) return ids;
  for (const json::value& e : v->get_array()) {
    // One element that isn't a text voids the whole list, so an array of an id and a number is
    // refused by `view_images` rather than shown in part.
    if (!e.is_string()) return {};
    ids.emplace_back(e.get_string());
  }
  return ids;
}

}  // namespace

// The coroutine holds `f` and `call` only by reference, as do the tools below, so both must
// outlive the awaited task. The job borrows them and `limit` in turn, and is a named local because
// `queued` takes it by reference.
ToolTask list_runs(const Film& f, const Call& call) {
  // Out-of-range limits are pulled in rather than refused: 0 becomes 1, 50 becomes 20, and none
  // given means 10.
  const std::int64_t limit = std::clamp<std::int64_t>(args::integer(call.args, "limit").value_or(10), 1, 20);
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto newest, repo::runs::list_runs(f.db(), call.scope.project, limit));
    // The limit applies to the query above; the number of items answered follows what this step
    // returns.
    BOOST_OUTCOME_TRY(auto runs, repo::runs::whole_presses(f.db(), std::move(newest)));
    json::array items;
    items.reserve(runs.size());
    for (const auto& run : runs) items.push_back(records::run(run));
    return json_result(std::move(items));
  };
  co_return co_await queued(f.reads(), job);
}

ToolTask read_file(const Film& f, const Call& call) {
  const std::optional<std::string> id = args::text(call.args, "file_id");
  if (!id) co_return Error::rejected("pass file_id (see list_files)");
  // Either page bound may be missing and is then passed on as none.
  const auto from = args::integer(call.args, "from_page");
  const auto to = args::integer(call.args, "to_page");
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto text, files::read_text(f.db(), call.scope.project, *id, from, to));
    return text_result(text);
  };
  co_return co_await queued(f.reads(), job);
}

// Works in two awaited steps: the file's record is read on the reads queue, then its picture is
// made into a JPEG through the film's pool. The lane is free again by the second step, so other
// reads don't wait behind the image work.
ToolTask view_file(const Film& f, const Call& call) {
  const std::optional<std::string> id = args::text(call.args, "file_id");
  if (!id) co_return Error::rejected("pass file_id");
  auto job = [&]() -> Result<files::ProjectFile> { return files::get(f.db(), call.scope.project, *id); };
  Result<files::ProjectFile> file = co_await queued(f.reads(), job);
  if (!file) co_return std::move(file).error();
  // Checked before any image work, and the refusal names the tool that does read such a file.
  if (file.value().kind != "image")
    co_return Error::rejected(fmt::format("{} isn't an image; read it with read_file", file.value().name));
  Result<std::string> jpeg = co_await blobs::assistant_jpeg_b64_off(f.pool(), file.value().path);
  if (!jpeg) co_return std::move(jpeg).error();
  json::array content;
  content.push_back(text_block(fmt::format("{} (file_id {})", file.value().name, file.value().id)));
  content.push_back(image_block(std::move(jpeg).value()));
  co_return blocks_result(std::move(content));
}

ToolTask list_files(const Film& f, const Call& call) {
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto list, files::list(f.db(), call.scope.project));
    json::array items;
    items.reserve(list.size());
    for (const auto& file : list) items.push_back(records::file(file));
    return json_result(std::move(items));
  };
  co_return co_await queued(f.reads(), job);
}

// Takes the pictures one after another, each with a lookup on the reads queue and then its JPEG.
// The content therefore keeps the order of the ids, and an id given twice is shown twice. The
// first failure ends the call and drops the blocks gathered so far.
ToolTask view_images(const Film& f, const Call& call) {
  const std::vector<std::string> ids = image_ids_of(call.args);
  if (ids.empty()) co_return Error::rejected("pass image_ids");
  if (ids.size() > most_images) co_return Error::rejected(fmt::format("view at most {} images per call", most_images));
  json::array content;
  for (const std::string& id : ids) {
    // Made anew for each id, since it borrows the loop's `id`; it is awaited before the iteration
    // ends.
    auto job = [&]() -> Result<models::Image> { return repo::images::get_image_in_project(f.db(), call.scope.project, id); };
    Result<models::Image> image = co_await queued(f.reads(), job);
    if (!image) co_return std::move(image).error();
    // The label goes in just before its picture, so the reader can tell which id the next image
    // belongs to. `idx` counts from zero, so the first picture of a run reads as #1.
    content.push_back(text_block(fmt::format("image_id {} (run {}, #{})", id, image.value().run_id, image.value().idx + 1)));
    Result<std::string> jpeg = co_await blobs::assistant_jpeg_b64_off(f.pool(), image.value().path);
    if (!jpeg) co_return std::move(jpeg).error();
    content.push_back(image_block(std::move(jpeg).value()));
  }
  co_return blocks_result(std::move(content));
}

ToolTask list_assets(const Film& f, const Call& call) {
  // Assets and folders are read in one job and joined into one answer; if either read fails, no
  // partial library is returned.
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto assets, repo::assets::list_assets(f.db(), call.scope.project));
    BOOST_OUTCOME_TRY(auto folders, repo::scenes::list_scenes(f.db(), call.scope.project));
    return json_result(records::library(folders, assets));
  };
  co_return co_await queued(f.reads(), job);
}

ToolTask list_scenes(const Film& f, const Call& call) {
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto folders, repo::scenes::list_scenes(f.db(), call.scope.project));
    json::array items;
    for (const auto& folder : folders) {
      // The folder list also holds other kinds, which are left out here. A film with no scenes
      // gives an empty array, not an error.
      if (folder.kind == "scene") items.push_back(records::scene(folder));
    }
    return json_result(std::move(items));
  };
  co_return co_await queued(f.reads(), job);
}

ToolTask read_canvas(const Film& f, const Call& call) {
  // No scene_code is not refused here: the summary is asked for with none.
  const std::optional<std::string> code = args::text(call.args, "scene_code");
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto summary, canvas::summary::summary(f.db(), call.scope.project, code));
    // Answered as text holding the summary's JSON, where the listing tools answer with JSON
    // values.
    return text_result(quorvella_base::json::sorted(summary));
  };
  co_return co_await queued(f.reads(), job);
}

ToolTask search_chats(const Film& f, const Call& call) {
  // A missing query is searched as an empty one instead of being refused.
  const std::string query = args::text(call.args, "query").value_or("");
  auto job = [&]() -> Result<json::value> {
    // The asking chat is passed along with the query, because the answer is about the film's other
    // chats.
    BOOST_OUTCOME_TRY(auto hits, repo::chats::search_chats(f.db(), call.scope.project, query, call.scope.chat));
    // No hits gives a sentence naming the query in place of an empty array.
    if (hits.empty()) return text_result(fmt::format("No other chat in this film mentions \"{}\".", query));
    json::array items;
    items.reserve(hits.size());
    for (const auto& hit : hits) items.push_back(repo::chats::to_json(hit));
    return json_result(std::move(items));
  };
  co_return co_await queued(f.reads(), job);
}

ToolTask get_generator(const Film& f, const Call& call) {
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto state, repo::generator::get_generator(f.db(), call.scope.project));
    return json_result(models::to_json(state));
  };
  co_return co_await queued(f.reads(), job);
}

// Gives the Brief's text, or a plain sentence when there is none to give. Only a failed read of
// the project or of the context is an error.
ToolTask get_project_context(const Film& f, const Call& call) {
  auto job = [&]() -> Result<json::value> {
    // Comes before the project is read, so the `context_path` used below is the one in place after
    // this step. Nothing is returned from it to check, and the read goes on regardless.
    context::follow_quietly(f.db(), call.scope.project);
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(f.db(), call.scope.project));
    BOOST_OUTCOME_TRY(auto brief, context::read(f.db(), film.context_path));
    // Tested before `exists`, so a file that can't be reached now isn't reported as one never
    // written.
    if (!brief.available) return text_result("The film context file is unavailable right now.");
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // A Brief of nothing but white space, such as two line breaks, counts as unwritten, and so
    // does an empty one. Any other text is returned untrimmed.
    if (brief.exists && !std::all_of(brief.text.begin(), brief.text.end(), blank)) return text_result(brief.text);
    return text_result("No film context has been written for this project yet.");
  };
  co_return co_await queued(f.reads(), job);
}

}  // namespace quorvella_core::film::tools
