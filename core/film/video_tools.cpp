// The video tools of the film: who is in a scene, the scene's takes, the video composer's
// draft and the video prompt card. Every read runs in one job of the blocking pool and answers
// whole or fails.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/api/videos.hpp"
#include "core/canvas/summary.hpp"
#include "core/context/file.hpp"
#include "core/context/follow.hpp"
#include "core/film/args.hpp"
#include "core/film/film.hpp"
#include "core/film/queued.hpp"
#include "core/film/results.hpp"
#include "core/film/tools.hpp"
#include "core/film/video/frames.hpp"
#include "core/film/video/tokens.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/scenes.hpp"
#include "core/repo/videos.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/capabilities/validate.hpp"
#include "gen/models/settings_json.hpp"

namespace quorvella_core::film {

namespace json = boost::json;
namespace caps = quorvella_gen::capabilities;
namespace unicode = quorvella_base::unicode;
using quorvella_gen::models::Ref;
using quorvella_gen::models::RefKind;

namespace {

// Returned as "note" with each scene_cast answer. It speaks of `references` and more_angles by
// name, so it has to change with the argument merged_video reads and the key scene_cast writes.
constexpr std::string_view cast_note =
    "Attach every character in the shot: its picture's source (or \"@Name\") in `references`, and @Name\u00b7Variant "
    "in the prompt where it acts. more_angles are other liked views of it (img: sources) when the model takes more "
    "pictures. A name with no locked picture: describe it in fixed words and tell the operator it has no locked "
    "picture.";

constexpr std::string_view draft_note =
    "One draft per film; Generate in a scene's Video tab makes it there. @imgN in the prompt is the Nth reference.";

constexpr std::size_t most_angles = 3;
// Twice most_angles, because scene_cast drops liked pictures that are already locked: when six
// come back and three of them are locked, three angles still remain.
constexpr std::int64_t liked_looked_at = 6;

// Text that trims away to nothing counts as empty: "  " as a reference entry is skipped, and as a
// start or end frame it clears that frame.
bool blank(std::string_view s) { return unicode::trim(s).empty(); }

json::value source_or_null(const std::optional<Ref>& r) { return r ? json::value(r->source) : json::value(nullptr); }

// A non-negative integer argument as an unsigned 32-bit value, larger ones held at the top.
std::optional<std::uint32_t> count_arg(const json::value& a, std::string_view key) {
  // Boost.JSON's parser keeps an integer as int64 when it fits, so the uint64 kind means a value
  // past the signed range, far over the 32-bit top. A value such as 5000000000 arrives as int64
  // and is held at 4294967295 further down.
  const json::value* v = args::arg(a, key);
  if (v && v->is_uint64()) return std::numeric_limits<std::uint32_t>::max();
  const std::optional<std::int64_t> n = args::integer(a, key);
  // A negative, missing or non-integer value gives nothing, and merged_video then leaves the
  // draft's number as it was.
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

// The stored draft, or the defaults with revision 0 for a person who has none.
Result<repo::videos::VideoDraft> draft_of(const db::Db& db, std::string_view project) {
  return repo::videos::get_video_draft(db, project, api::default_video_settings());
}

json::value note_entry(const models::Video& v, const models::VideoNote& n) {
  json::object o;
  o.emplace("at", video::listing_tc(v, n.frame));
  o.emplace("author", n.author);
  o.emplace("done", n.done_at.has_value());
  o.emplace("reply", n.parent_id.has_value());
  o.emplace("text", n.text);
  return o;
}

// Notes are sorted by mark: those with a mark's id go under that mark, those with no mark id go in
// the video's own "notes" list. Both lists keep the order in which the notes were passed in.
json::value video_entry(const models::Video& v, const std::vector<models::VideoNote>& notes) {
  // Both halves of the rate are held at 1 or more, so the division for a mark's length can't be by
  // zero.
  const double den = static_cast<double>(std::max<std::int64_t>(v.fps_den, 1));
  const double num = static_cast<double>(std::max<std::int64_t>(v.fps_num, 1));
  json::array marks;
  std::size_t k = 0;
  for (const auto& m : v.marks) {
    json::array on_mark;
    for (const auto& n : notes) {
      if (n.mark_id == m.id) on_mark.push_back(note_entry(v, n));
    }
    // Both ends of a mark belong to it, hence the + 1: frames 10 to 33 at 24/1 are 24 frames, 1
    // second. At 30000/1001 the same mark lasts 0.8008 seconds, shown as 0.8.
    const double seconds = static_cast<double>(m.out_frame - m.in_frame + 1) * den / num;
    json::object o;
    o.emplace("from", video::listing_tc(v, m.in_frame));
    // Marks are numbered from 1 by their place in v.marks. view_video counts the same way for its
    // " in Mark {k}" captions, so the two must go on numbering alike for "Mark 2" to mean one mark
    // in both answers.
    o.emplace("mark", fmt::format("Mark {}", ++k));
    o.emplace("mark_id", m.id);
    o.emplace("notes", std::move(on_mark));
    o.emplace("seconds", std::round(seconds * 10.0) / 10.0);
    o.emplace("to", video::listing_tc(v, m.out_frame));
    marks.push_back(std::move(o));
  }
  json::array loose;
  for (const auto& n : notes) {
    if (!n.mark_id) loose.push_back(note_entry(v, n));
  }
  json::object o;
  o.emplace("frames", video::frame_count(v));
  o.emplace("has_audio", v.has_audio);
  o.emplace("liked", v.liked);
  o.emplace("marks", std::move(marks));
  o.emplace("notes", std::move(loose));
  o.emplace("seconds", static_cast<double>(v.duration_ms) / 1000.0);
  o.emplace("size", fmt::format("{}\u00d7{}", v.w, v.h));
  o.emplace("v", v.seq);
  o.emplace("video_id", v.id);
  return o;
}

// The paragraphs of the Brief that name the scene's code, lower-cased.
std::string brief_about(std::string_view brief, std::string_view code) {
  // mentions() minds case, so the code and each paragraph are both lower-cased before they are
  // compared.
  const std::string lower_code = unicode::to_lower(code);
  std::vector<std::string> kept;
  std::size_t from = 0;
  // Cuts at blank lines and leaves only after the last piece has been tested, so a Brief with no
  // blank line is tested as one paragraph. For "Intro\n\nSC01 rain" the first cut is at 5, the
  // next piece starts at 7, and only "sc01 rain" is kept for the code SC01. An empty Brief gives
  // an empty text.
  while (true) {
    const std::size_t at = brief.find("\n\n", from);
    const std::string piece = unicode::to_lower(brief.substr(from, at == std::string_view::npos ? at : at - from));
    if (video::mentions(piece, lower_code)) kept.push_back(piece);
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  return fmt::format("{}", fmt::join(kept, "\n\n"));
}

}  // namespace

// Looks for each asset of the film in five places: the scene's earlier prompts, their attached
// sources, the canvas summary, the scene's own code and title, and the Brief's paragraphs about
// the scene. An asset found in none of them is left out; the others are listed with where they
// were found and which pictures can be attached.
boost::asio::awaitable<Result<json::value>> Film::scene_cast(std::string project, json::value a) const {
  // The job borrows project and a by reference. Both are by-value parameters and so live in the
  // coroutine's frame, which stays alive across the co_await below; taking them as references or
  // views would tie the job to the caller's objects.
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto scene, video::scene_arg(db_, project, a));
    BOOST_OUTCOME_TRY(auto summary, canvas::summary::summary(db_, project, scene.code));
    BOOST_OUTCOME_TRY(auto earlier, repo::videos::scene_prompts(db_, project, scene.id));
    // Runs ahead of get_project and context::read. Below them, any update it makes would come too
    // late for this answer.
    context::follow_quietly(db_, project);
    BOOST_OUTCOME_TRY(auto film, repo::projects::get_project(db_, project));
    BOOST_OUTCOME_TRY(auto brief, context::read(db_, film.context_path));
    // A Brief that is unavailable or doesn't exist counts as empty text, and the cast is then
    // judged from the other places. Only an error returned by the read itself fails the tool.
    const std::string brief_text = brief_about(brief.available && brief.exists ? brief.text : "", scene.code);
    // The summary is searched as its JSON text, so a name is found at whatever depth it stands.
    const std::string canvas_text = unicode::to_lower(json::serialize(summary));
    std::vector<std::string_view> prompts;
    // These are views into the prompts held by earlier, which has to outlive the join. The newline
    // between prompts keeps the last word of one from running into the first word of the next.
    for (const auto& s : earlier) prompts.emplace_back(s.prompt);
    const std::string prompt_text = unicode::to_lower(fmt::format("{}", fmt::join(prompts, "\n")));
    const std::string label_text = unicode::to_lower(scene.code + " " + scene.title);
    // Every source the earlier prompts attached, as a reference or as a start or end frame. It
    // lets an asset count by its picture even where no text names it.
    std::set<std::string> used;
    for (const auto& s : earlier) {
      for (const auto& r : s.references) used.insert(r.source);
      if (s.video && s.video->start) used.insert(s.video->start->source);
      if (s.video && s.video->end) used.insert(s.video->end->source);
    }
    BOOST_OUTCOME_TRY(auto rows, repo::scenes::list_scenes(db_, project));
    BOOST_OUTCOME_TRY(auto assets, repo::assets::list_assets(db_, project));

    json::array cast;
    for (const auto& asset : assets) {
      const std::string name = unicode::to_lower(asset.name);
      json::array found_in;
      if (video::mentions(prompt_text, name)) found_in.emplace_back("prompts");
      // The asset's own folder id can be a source too, so it is checked apart from the variants
      // and counts even when no variant carries that id.
      bool referenced = used.contains("var:" + asset.id);
      for (const auto& v : asset.variants) referenced = referenced || used.contains("var:" + v.id);
      if (referenced) found_in.emplace_back("references");
      // The scene's code and title count as "canvas" along with the summary, and a name found in
      // both is still listed once.
      if (video::mentions(canvas_text, name) || video::mentions(label_text, name)) found_in.emplace_back("canvas");
      if (video::mentions(brief_text, name)) found_in.emplace_back("brief");
      if (found_in.empty()) continue;

      json::array pictures;
      json::array not_locked;
      std::set<std::string> locked;
      std::vector<std::string> folders{asset.id};
      for (const auto& v : asset.variants) {
        // The asset's folder is already first in the list, so a variant that shares its id isn't
        // added again. This comes before the picture check on purpose of the result: a variant
        // with nothing locked still has its folder searched for liked pictures.
        if (v.id != asset.id) folders.push_back(v.id);
        if (!v.image_id) {
          not_locked.emplace_back("@" + v.label);
          continue;
        }
        locked.insert(*v.image_id);
        json::object p;
        p.emplace("locked_image_id", *v.image_id);
        p.emplace("ref", "@" + v.label);
        p.emplace("source", "var:" + v.id);
        pictures.push_back(std::move(p));
      }
      BOOST_OUTCOME_TRY(auto liked, repo::videos::liked_in_folders(db_, project, folders, liked_looked_at));
      json::array angles;
      for (const auto& id : liked) {
        // Locked pictures are already offered under "pictures", so they are passed over without
        // using up a place. With liked pictures A, B, C, D, E and A locked, the angles are B, C
        // and D.
        if (locked.contains(id)) continue;
        if (angles.size() == most_angles) break;
        angles.emplace_back("img:" + id);
      }
      const auto kind_row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == asset.folder_id; });

      json::object entry;
      entry.emplace("found_in", std::move(found_in));
      // The kind shown is the code of the folder row whose id is the asset's folder_id; asset.kind
      // stands in when no row matches.
      entry.emplace("kind", kind_row != rows.end() ? kind_row->code : asset.kind);
      entry.emplace("more_angles", std::move(angles));
      entry.emplace("name", asset.name);
      entry.emplace("not_locked", std::move(not_locked));
      entry.emplace("pictures", std::move(pictures));
      cast.push_back(std::move(entry));
    }
    // "shots" is copied out of the summary, or null when the summary isn't an object or has no
    // such key, so the answer has the key either way.
    const json::value* shots = summary.is_object() ? summary.get_object().if_contains("shots") : nullptr;
    json::object out;
    out.emplace("cast", std::move(cast));
    out.emplace("note", cast_note);
    out.emplace("scene", scene.code);
    out.emplace("scene_id", scene.id);
    out.emplace("shots", shots ? *shots : json::value(nullptr));
    out.emplace("title", scene.title);
    return json_result(std::move(out));
  };
  co_return co_await queued(reads_, job);
}

boost::asio::awaitable<Result<json::value>> Film::list_videos(std::string project, json::value a) const {
  // The comparison with true makes a missing flag count as off.
  const bool liked_only = args::flag(a, "liked_only") == true;
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto scene, video::scene_arg(db_, project, a));
    BOOST_OUTCOME_TRY(auto runs, repo::videos::scene_videos(db_, project, scene.id, liked_only));
    json::array videos;
    for (const auto& [run, shown] : runs) {
      const auto& s = run.settings;
      json::array refs;
      for (const auto& r : s.references) refs.emplace_back(r.source);
      json::object o;
      o.emplace("aspect", s.aspect);
      o.emplace("batch_id", run.batch_id ? json::value(*run.batch_id) : json::value(nullptr));
      o.emplace("created_at", run.created_at);
      // Settings without a video part still give a full row: duration 0, no sound, and null for
      // start and end.
      o.emplace("duration", s.video ? s.video->duration : 0u);
      o.emplace("end", s.video ? source_or_null(s.video->end) : json::value(nullptr));
      o.emplace("model_id", run.model_id);
      o.emplace("note", run.status_note ? json::value(*run.status_note) : json::value(nullptr));
      o.emplace("prompt", run.prompt);
      o.emplace("references", std::move(refs));
      o.emplace("resolution", s.resolution ? json::value(*s.resolution) : json::value(nullptr));
      o.emplace("run_id", run.id);
      o.emplace("sound", s.video && s.video->sound);
      o.emplace("start", s.video ? source_or_null(s.video->start) : json::value(nullptr));
      o.emplace("status", run.status.text());
      // A run with no video to show is listed all the same, with its status and note and a null
      // "video".
      if (shown) {
        BOOST_OUTCOME_TRY(auto notes, repo::videos::video_notes(db_, project, shown->id));
        o.emplace("video", video_entry(*shown, notes));
      } else {
        o.emplace("video", nullptr);
      }
      videos.push_back(std::move(o));
    }
    json::object out;
    out.emplace("scene", scene.code);
    out.emplace("videos", std::move(videos));
    return json_result(std::move(out));
  };
  co_return co_await queued(reads_, job);
}

boost::asio::awaitable<Result<json::value>> Film::get_video_draft_tool(std::string project) const {
  auto job = [&]() -> Result<json::value> {
    BOOST_OUTCOME_TRY(auto draft, draft_of(db_, project));
    // An unknown model leaves the resolution null instead of failing, so the draft can still be
    // read. Otherwise this is the resolution in force: the draft's own, or the model's default
    // when the draft names none.
    json::value resolution = nullptr;
    if (auto row = caps::model(draft.settings.model_id))
      resolution = json::value(draft.settings.resolution.value_or(row.value().default_resolution));
    json::object out;
    out.emplace("note", draft_note);
    out.emplace("resolution", std::move(resolution));
    out.emplace("revision", draft.revision);
    out.emplace("settings", quorvella_gen::models::to_json(draft.settings));
    return json_result(std::move(out));
  };
  co_return co_await queued(reads_, job);
}

// Lays the call's arguments over a copy of the draft. Arguments that are absent leave the draft's
// value, except references, start and end, where keep decides: true keeps the draft's, as
// set_video_draft_tool needs, false clears them, as propose_video needs. The outcome isn't checked
// against the model's limits here; both callers run caps::validate on it.
Result<GenSettings> Film::merged_video(std::string_view project, const GenSettings& draft, const json::value& a,
                                       bool keep) const {
  BOOST_OUTCOME_TRY(auto assets, repo::assets::list_assets(db_, project));
  const std::vector<video::Label> labels = video::library_labels(assets);
  GenSettings s = draft;
  if (auto prompt = args::text(a, "prompt")) s.prompt = std::move(*prompt);
  if (auto id = args::text(a, "model_id")) {
    BOOST_OUTCOME_TRY(auto row, caps::model(*id));
    if (!row.is_video()) {
      std::vector<std::string> ids;
      for (const auto& m : caps::models()) {
        if (m.is_video()) ids.push_back(m.id);
      }
      return Error::rejected(fmt::format("{} makes pictures; video models: {}", row.label, fmt::join(ids, ", ")));
    }
    // The old resolution is dropped with the old model unless the call brings a new one, as it may
    // not suit the new model. The test has to come before model_id is overwritten, or the two ids
    // would be equal.
    if (*id != s.model_id && !args::arg(a, "resolution")) s.resolution.reset();
    s.model_id = std::move(*id);
  }
  if (auto aspect = args::text(a, "aspect")) s.aspect = std::move(*aspect);
  if (auto count = count_arg(a, "count")) s.count = *count;
  if (auto resolution = args::text(a, "resolution")) s.resolution = std::move(*resolution);

  const json::value* refs = args::arg(a, "references");
  // An array replaces the whole list, so [] empties it even when keep is true. Any other kind of
  // value is treated as if references were absent.
  if (refs && refs->is_array()) {
    std::vector<Ref> rebuilt;
    for (const json::value& e : refs->get_array()) {
      if (!e.is_string() || blank(e.get_string())) continue;
      BOOST_OUTCOME_TRY(auto source, video::resolve_source(db_, project, labels, e.get_string()));
      // Duplicates are found after resolving, so two spellings of one picture count once and the
      // first place stands. Since @imgN goes by position, sources A, B, A, C become A, B, C, and
      // @img3 is C.
      const bool twice = std::any_of(rebuilt.begin(), rebuilt.end(), [&](const Ref& r) { return r.source == source; });
      if (!twice) rebuilt.push_back(Ref::make(std::move(source), RefKind::plain));
    }
    s.references = std::move(rebuilt);
  } else if (!keep) {
    s.references.clear();
  }

  // The lines below write through s.video, so settings without a video part first get one: no
  // start or end frame, duration 5, sound off.
  if (!s.video) s.video = quorvella_gen::models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  // Each frame has three cases: absent follows keep, non-blank text is resolved and set, and
  // anything else, such as "", clears the frame.
  for (auto [key, frame] : {std::pair{"start", &s.video->start}, std::pair{"end", &s.video->end}}) {
    const json::value* v = args::arg(a, key);
    if (!v) {
      if (!keep) frame->reset();
    } else if (v->is_string() && !blank(v->get_string())) {
      BOOST_OUTCOME_TRY(auto source, video::resolve_source(db_, project, labels, v->get_string()));
      *frame = Ref::make(std::move(source), RefKind::plain);
    } else {
      frame->reset();
    }
  }
  if (auto duration = count_arg(a, "duration")) s.video->duration = *duration;
  if (auto sound = args::flag(a, "sound")) s.video->sound = *sound;
  return s;
}

boost::asio::awaitable<Result<json::value>> Film::set_video_draft_tool(std::string project, json::value a) const {
  const std::optional<std::int64_t> revision = args::integer(a, "revision");
  // Refused before a job is queued. The revision goes on to set_video_draft_checked with the
  // merged settings; a person with no stored draft has read 0.
  if (!revision) co_return Error::rejected("pass the revision you read with get_video_draft");
  auto job = [&]() -> Result<repo::videos::VideoDraft> {
    BOOST_OUTCOME_TRY(auto draft, draft_of(db_, project));
    BOOST_OUTCOME_TRY(auto settings, merged_video(project, draft.settings, a, true));
    BOOST_OUTCOME_TRY(auto row, caps::model(settings.model_id));
    // A draft may be stored before it has a prompt.
    GenSettings checked = settings;
    if (blank(checked.prompt)) checked.prompt = "x";
    BOOST_OUTCOME_TRY(caps::validate(row, checked));
    return repo::videos::set_video_draft_checked(db_, project, settings, *revision);
  };
  Result<repo::videos::VideoDraft> stored = co_await queued(writes_, job);
  if (!stored) co_return std::move(stored).error();
  // Sent after the job has succeeded, so a refused or failed change announces nothing.
  hub_.send(hub::events::GeneratorChanged{project});
  json::object out;
  out.emplace("ok", true);
  out.emplace("revision", stored.value().revision);
  out.emplace("settings", quorvella_gen::models::to_json(stored.value().settings));
  co_return json_result(std::move(out));
}

boost::asio::awaitable<Result<json::value>> Film::propose_video(std::string project, std::string chat,
                                                               json::value a) const {
  // What the reply needs once the job is over; the rest of the job's data ends with it.
  struct Proposed {
    std::string code;
    std::vector<std::string> unattached;
  };
  auto job = [&]() -> Result<Proposed> {
    BOOST_OUTCOME_TRY(auto scene, video::scene_arg(db_, project, a));
    const std::optional<std::string> prompt = args::text(a, "prompt");
    // The prompt must come with the call. Without this check merged_video would quietly put the
    // draft's prompt on the card.
    if (!prompt || blank(*prompt)) return Error::rejected("pass prompt");
    BOOST_OUTCOME_TRY(auto draft, draft_of(db_, project));
    // With keep false, the card has only the references and frames this call names, while model,
    // aspect, count and duration may still come from the draft.
    BOOST_OUTCOME_TRY(auto settings, merged_video(project, draft.settings, a, false));
    BOOST_OUTCOME_TRY(auto row, caps::model(settings.model_id));
    BOOST_OUTCOME_TRY(caps::validate(row, settings));
    // merged_video builds each reference from a source and a kind alone, so this step comes before
    // check_tokens, which compares the prompt with the attached labels.
    BOOST_OUTCOME_TRY(repo::assets::label_refs(db_, project, settings));
    BOOST_OUTCOME_TRY(auto assets, repo::assets::list_assets(db_, project));
    const std::vector<video::Label> labels = video::library_labels(assets);
    BOOST_OUTCOME_TRY(video::check_tokens(settings.prompt, settings, labels));
    const std::optional<double> cost = caps::estimate_cost(row, settings);
    const json::value* note = args::arg(a, "note");
    json::object card;
    card.emplace("est_cost_usd", cost ? json::value(*cost) : json::value(nullptr));
    card.emplace("kind", "video_prompt");
    card.emplace("note", note ? *note : json::value(nullptr));
    card.emplace("scene_code", scene.code);
    card.emplace("scene_id", scene.id);
    card.emplace("settings", quorvella_gen::models::to_json(settings));
    // The this-> is needed: the local object named card hides the member function of that name.
    BOOST_OUTCOME_TRY(this->card(project, chat, card));
    // Worked out here because the asset list is at hand. Names without a picture don't stop the
    // card; they only add the heads-up to the reply.
    return Proposed{scene.code, video::unattached_names(settings.prompt, settings, assets)};
  };
  Result<Proposed> proposed = co_await queued(writes_, job);
  if (!proposed) co_return std::move(proposed).error();
  const std::string& code = proposed.value().code;
  std::string text = fmt::format(
      "Shown to the operator as a video prompt card for {0}. Its one button, Use, opens {0}'s Video tab with this in "
      "the composer; they press Generate there. End your turn.",
      code);
  if (!proposed.value().unattached.empty()) {
    text += fmt::format(
        " Heads-up: the prompt names {} without a picture attached; their faces will drift. Propose again with them "
        "in `references` unless that's on purpose.",
        fmt::join(proposed.value().unattached, "; "));
  }
  co_return text_result(text);
}

}  // namespace quorvella_core::film

namespace quorvella_core::film::tools {

// In all these wrappers the project comes from the call's scope, not from its arguments. Film's
// methods take it by value, so each task holds its own copy.
ToolTask view_video(const Film& f, const Call& call) { return f.view_video(call.scope.project, call.args); }
ToolTask scene_cast(const Film& f, const Call& call) { return f.scene_cast(call.scope.project, call.args); }
ToolTask list_videos(const Film& f, const Call& call) { return f.list_videos(call.scope.project, call.args); }
ToolTask get_video_draft(const Film& f, const Call& call) { return f.get_video_draft_tool(call.scope.project); }
ToolTask set_video_draft(const Film& f, const Call& call) {
  return f.set_video_draft_tool(call.scope.project, call.args);
}
ToolTask propose_video_prompt(const Film& f, const Call& call) {
  return f.propose_video(call.scope.project, call.scope.chat, call.args);
}

}  // namespace quorvella_core::film::tools
