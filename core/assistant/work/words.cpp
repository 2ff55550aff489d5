/*
 * Turns a tool call into the step a person sees: a title, an icon and an optional detail. `words`
 * picks a branch by tool name, reads what it needs from the arguments through small tolerant
 * helpers, builds a wording for each phase and lets `three` choose the one that fits. The branches
 * go through `same`, except `generate`, which can describe a finished call from its stored run.
 * Arguments of the wrong shape and lookups that fail lead to vaguer words instead of an error, and
 * a new branch has to keep to that.
 */
#include "core/assistant/work/words.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/files/documents.hpp"
#include "core/repo/runs.hpp"
#include "core/repo/scenes.hpp"

namespace quorvella_core::assistant::work {

namespace {

// Null both when `args` isn't an object and when the key is missing, so callers can look into a
// value of any shape without checking it first.
const boost::json::value* at(const boost::json::value& args, std::string_view key) {
  const boost::json::object* o = args.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Takes only whole JSON numbers that fit a signed 64-bit integer. A number held as a double, such
// as 3.0, or as a string gives none, and so does an unsigned value above INT64_MAX, which the cast
// would otherwise turn negative.
std::optional<std::int64_t> integer(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A missing id and a failed lookup end in the same generic name, so the error from `files::get`
// goes no further than this.
std::string file_name(const db::Conn& c, std::string_view project, const boost::json::value& args) {
  const boost::json::value* id = at(args, "file_id");
  if (id == nullptr || !id->is_string()) return "a project file";
  auto file = files::get(c, project, id->get_string());
  return file ? file.value().name : std::string("a project file");
}

// The leading comma lets callers append the result straight to a file name. Pages 3 and 7 give ",
// pages 3–7"; 3 and 3, or 3 alone, give ", page 3"; an end page without a start gives nothing.
std::string pages(const boost::json::value& args) {
  const auto from = integer(at(args, "from_page"));
  const auto to = integer(at(args, "to_page"));
  if (from && to && *from != *to) return fmt::format(", pages {}\u2013{}", *from, *to);
  if (from) return fmt::format(", page {}", *from);
  return "";
}

// For steps whose icon and detail don't depend on the phase; only the title does.
Words same(std::string_view icon, const StepPhase& p, std::string_view running, std::string_view done,
           std::string_view failed, std::optional<std::string> detail = std::nullopt) {
  return Words{three(p, running, done, failed), std::move(detail), std::string(icon)};
}

// Prefers facts from the stored run over those in the arguments, because the run holds the
// settings it was made with. A run is looked up only for a finished call, so in the other phases
// the wording comes from the arguments alone.
Words generate(const db::Conn& c, std::string_view project, const boost::json::value& args, const StepPhase& p) {
  std::optional<models::Run> run;
  boost::json::value result;
  if (p.kind == StepPhase::Kind::done) {
    boost::system::error_code ec;
    result = boost::json::parse(p.result, ec);
    // The error code overload reports bad JSON here instead of throwing. With a null result the
    // lookups of "run_id" and "status" below find nothing, and the arguments take over.
    if (ec) result = nullptr;
    if (const boost::json::value* id = at(result, "run_id"); id && id->is_string()) {
      auto r = repo::runs::get_run(c, id->get_string());
      // The id comes from the result text, so a run of another project is ignored; its prompt and
      // count must not show up in this one.
      if (r && r.value().project_id == project) run = std::move(r).value();
    }
  }
  std::optional<std::int64_t> count;
  if (run) {
    count = static_cast<std::int64_t>(run->settings.count);
  } else if (const boost::json::value* settings = at(args, "settings")) {
    // A negative count is dropped, which leaves plain "images"; 0 is kept and reads "0 images".
    if (auto n = integer(at(*settings, "count")); n && *n >= 0) count = n;
  }
  const std::string what = count ? fmt::format("{} {}", *count, *count == 1 ? "image" : "images") : "images";
  std::string where;
  if (run && run->scene_id) {
    if (auto scene = repo::scenes::get_scene(c, project, *run->scene_id)) where = " in " + scene.value().code;
  }
  const boost::json::value* status = at(result, "status");
  // A call can finish with its run still waiting for the person's confirmation, and then the title
  // must not say that it started.
  const bool confirm = status && status->is_string() && status->get_string() == "awaiting_confirm";
  std::optional<std::string> detail;
  // A run with a blank prompt falls through to the prompt in the arguments, and if that is blank
  // too there is no detail.
  if (run && !quorvella_base::unicode::trim(run->settings.prompt).empty()) {
    detail = run->settings.prompt;
  } else if (const boost::json::value* settings = at(args, "settings")) {
    detail = text(at(*settings, "prompt"));
  }
  // The scene goes only into the finished title, since `where` is empty unless a run was found. A
  // run of 4 images in a scene coded S01 reads "Started 4 images in S01".
  return Words{three(p, "Setting up " + what,
                     (confirm ? "Asked you to confirm " : "Started ") + what + where, "Couldn't start " + what),
               std::move(detail), "make"};
}

}  // namespace

std::optional<std::string> ours(std::string_view host_name) {
  // The prefix alone names no tool and gives none, so a returned name is never empty.
  if (!host_name.starts_with(prefix) || host_name.size() <= prefix.size()) return std::nullopt;
  return std::string(host_name.substr(prefix.size()));
}

std::optional<std::string> text(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string t(quorvella_base::unicode::trim(std::string_view(v->get_string())));
  if (t.empty()) return std::nullopt;
  return t;
}

// Elements that aren't strings, or have no string under `key`, are skipped, so the result can be
// shorter than the array and its positions need not match. Blank strings are kept and nothing is
// trimmed.
std::vector<std::string> list(const boost::json::value* v, std::string_view key) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const boost::json::value& e : v->get_array()) {
    const boost::json::value* item = key.empty() ? &e : at(e, key);
    if (item && item->is_string()) out.emplace_back(item->get_string());
  }
  return out;
}

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// A stopped call has no wording of its own: it leaves the switch and reuses the running title, so
// "Reading the Brief" becomes "Stopped while reading the Brief". Running titles therefore have to
// make sense after "while".
std::string three(const StepPhase& phase, std::string_view running, std::string_view done, std::string_view failed) {
  switch (phase.kind) {
    case StepPhase::Kind::running: return std::string(running);
    case StepPhase::Kind::done: return std::string(done);
    case StepPhase::Kind::failed: return std::string(failed);
    case StepPhase::Kind::stopped: break;
  }
  std::string lowered(running);
  // Only the first character; every title starts with an ASCII capital.
  if (!lowered.empty() && lowered[0] >= 'A' && lowered[0] <= 'Z') lowered[0] = static_cast<char>(lowered[0] - 'A' + 'a');
  return "Stopped while " + lowered;
}

// Expects the tool's name without the host prefix, as `ours` returns it. The database is read only
// for file names and for finished `generate` calls; the other branches use just the arguments and
// the phase.
Words words(const db::Conn& c, std::string_view project, std::string_view tool, const boost::json::value& args,
            const StepPhase& p) {
  // Blank text counts as absent, so a scene of "  " gets the same generic wording as no scene at
  // all.
  auto trimmed = [&](std::string_view key) { return text(at(args, key)); };
  if (tool == "get_project_context") return same("read", p, "Reading the Brief", "Read the Brief", "Couldn't read the Brief");
  if (tool == "list_scenes") return same("read", p, "Checking the scenes", "Checked the scenes", "Couldn't check the scenes");
  if (tool == "list_assets") return same("read", p, "Checking the library", "Checked the library", "Couldn't check the library");
  if (tool == "list_runs") {
    return same("read", p, "Checking the recent images", "Checked the recent images", "Couldn't check the recent images");
  }
  if (tool == "list_files") {
    return same("read", p, "Checking the project files", "Checked the project files", "Couldn't check the project files");
  }
  if (tool == "get_generator") return same("read", p, "Reading the composer", "Read the composer", "Couldn't read the composer");
  if (tool == "get_video_draft") {
    return same("read", p, "Reading the video composer", "Read the video composer", "Couldn't read the video composer");
  }
  if (tool == "list_videos") {
    const auto scene = trimmed("scene");
    const std::string v = scene ? *scene + "'s videos" : "the videos";
    return same("read", p, "Checking " + v, "Checked " + v, "Couldn't check " + v);
  }
  if (tool == "scene_cast") {
    const std::string s = trimmed("scene").value_or("the scene");
    return same("read", p, "Checking who's in " + s, "Checked who's in " + s, "Couldn't check who's in " + s);
  }
  if (tool == "read_file") {
    const std::string f = file_name(c, project, args);
    const std::string pg = pages(args);
    return same("read", p, "Reading " + f + pg, "Read " + f + pg, "Couldn't read " + f);
  }
  if (tool == "view_file") {
    const std::string f = file_name(c, project, args);
    return same("look", p, "Looking at " + f, "Looked at " + f, "Couldn't look at " + f);
  }
  if (tool == "view_images") {
    const boost::json::value* ids = at(args, "image_ids");
    // A missing, malformed or empty list still counts as one image, so the title never says "0
    // images".
    const std::uint64_t n = ids && ids->is_array() ? std::max<std::uint64_t>(1, ids->get_array().size()) : 1;
    const std::string i = plural(n, "image", "images");
    return same("look", p, "Looking at " + i, "Looked at " + i, "Couldn't look at " + i);
  }
  if (tool == "read_canvas") {
    const auto code = trimmed("scene_code");
    const std::string cv = code ? *code + "'s canvas" : "the canvas";
    return same("look", p, "Looking at " + cv, "Looked at " + cv, "Couldn't look at " + cv);
  }
  if (tool == "view_video") return same("look", p, "Watching a video", "Watched a video", "Couldn't watch the video");
  if (tool == "search_chats") {
    const auto query = trimmed("query");
    const std::string f = query ? " for \u201c" + *query + "\u201d" : "";
    return same("search", p, "Searching other chats" + f, "Searched other chats" + f, "Couldn't search other chats");
  }
  if (tool == "generate") return generate(c, project, args, p);
  if (tool == "add_note") {
    const auto code = trimmed("scene_code");
    const std::string on = code ? " on " + *code : "";
    return same("note", p, "Leaving a note" + on, "Left a note" + on, "Couldn't leave a note", trimmed("text"));
  }
  if (tool == "create_assets") {
    const auto names = list(at(args, "items"), "name");
    // A single item is named in the title and needs no detail. Two items named Ada and Lamp give
    // "2 things" with the detail "Ada, Lamp"; with no readable names it says "1 thing".
    const std::string things = names.size() == 1 ? names[0] : plural(std::max<std::size_t>(1, names.size()), "thing", "things");
    std::optional<std::string> detail;
    if (names.size() >= 2) detail = join(names, ", ");
    return same("library", p, "Adding " + things + " to the library", "Added " + things + " to the library",
                "Couldn't change the library", std::move(detail));
  }
  if (tool == "create_scenes") {
    const auto codes = list(at(args, "items"), "code");
    const std::string s = codes.empty() ? "scenes" : join(codes, ", ");
    return same("library", p, "Adding " + s, "Added " + s, "Couldn't add the scenes");
  }
  if (tool == "add_variants") {
    const auto names = list(at(args, "names"), "");
    // With no readable names the title says "1 variant" and the detail stays empty.
    const std::size_t n = std::max<std::size_t>(1, names.size());
    const std::string v = fmt::format("{}{}", n, n < 2 ? " variant" : " variants");
    const auto asset = trimmed("asset");
    const std::string to = asset ? " to " + *asset : "";
    std::optional<std::string> detail;
    if (!names.empty()) detail = join(names, ", ");
    return same("library", p, "Adding " + v + to, "Added " + v + to, "Couldn't change the library", std::move(detail));
  }
  if (tool == "lock_image") {
    // Either part may be missing: asset Ada with variant Night gives " for Ada · Night", the
    // variant alone gives " for Night".
    std::vector<std::string> parts;
    if (auto a = trimmed("asset")) parts.push_back(*a);
    if (auto v = trimmed("variant")) parts.push_back(*v);
    const std::string f = parts.empty() ? "" : " for " + join(parts, " \u00b7 ");
    return same("library", p, "Locking a frame" + f, "Locked a frame" + f, "Couldn't lock the frame");
  }
  if (tool == "like_image") {
    const boost::json::value* liked = at(args, "liked");
    // Only an explicit false means unliking; a missing or non-boolean "liked" is worded as a like.
    if (liked && liked->is_bool() && !liked->get_bool()) {
      // The result is searched as plain text, not parsed. When it mentions a card, the title says
      // the person was asked, not that the image was already unliked.
      const bool card = p.kind == StepPhase::Kind::done && p.result.find("card") != std::string::npos;
      return same("change", p, "Unliking an image", card ? "Asked you about unliking an image" : "Unliked an image",
                  "Couldn't unlike an image");
    }
    return same("change", p, "Liking an image", "Liked an image", "Couldn't like an image");
  }
  if (tool == "add_reference") return same("change", p, "Adding a reference", "Added a reference", "Couldn't add a reference");
  if (tool == "set_generator") {
    const auto prompt = trimmed("prompt");
    const std::string t = prompt ? "the prompt" : "the composer";
    // The prompt decides the wording and is also the detail, so "the composer" appears without
    // one.
    return same("change", p, "Changing " + t, "Changed " + t, "Couldn't change " + t, prompt);
  }
  if (tool == "set_video_draft") {
    return same("change", p, "Changing the video composer", "Changed the video composer",
                "Couldn't change the video composer", trimmed("prompt"));
  }
  if (tool == "update_brief") {
    return same("change", p, "Updating the Brief", "Updated the Brief", "Couldn't update the Brief", trimmed("note"));
  }
  if (tool == "propose_prompt") {
    return same("ask", p, "Writing a prompt", "Wrote a prompt", "Couldn't write the prompt", trimmed("prompt"));
  }
  if (tool == "propose_video_prompt") {
    return same("ask", p, "Writing a video prompt", "Wrote a video prompt", "Couldn't write the video prompt",
                trimmed("prompt"));
  }
  if (tool == "present_options") {
    return same("ask", p, "Preparing choices", "Offered choices", "Couldn't offer choices", trimmed("question"));
  }
  // Reached by any tool name not matched above, so a tool without a branch still gets a step, only
  // a vague one.
  return same("change", p, "Working", "Worked on the film", "Something didn't work");
}

}  // namespace quorvella_core::assistant::work
