#pragma once
// The tools the dispatcher carries out itself, one function each. Private to core/film. Each
// reads its own arguments (core/film/args.hpp) and runs its repository, file and picture work on
// the film's blocking pool. Include only where coroutines are written: it brings in Asio.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/error/error.hpp"
#include "core/film/film.hpp"

namespace quorvella_core::film::tools {

// One call as a tool gets it.
struct Call {
  std::string token;
  TokenInfo scope;
  std::string operation;
  std::optional<std::string> call_id;
  boost::json::value args;
};

// What a tool call runs: its JSON result, or the error.
using ToolTask = boost::asio::awaitable<Result<boost::json::value>>;
using Handler = ToolTask (*)(const Film&, const Call&);

// Read tools.
ToolTask list_runs(const Film& f, const Call& call);
ToolTask read_file(const Film& f, const Call& call);
ToolTask view_file(const Film& f, const Call& call);
ToolTask list_files(const Film& f, const Call& call);
ToolTask view_images(const Film& f, const Call& call);
ToolTask list_assets(const Film& f, const Call& call);
ToolTask list_scenes(const Film& f, const Call& call);
ToolTask read_canvas(const Film& f, const Call& call);
ToolTask search_chats(const Film& f, const Call& call);
ToolTask get_generator(const Film& f, const Call& call);
ToolTask get_project_context(const Film& f, const Call& call);

// Write tools.
ToolTask like_image(const Film& f, const Call& call);
ToolTask propose_prompt(const Film& f, const Call& call);
ToolTask present_options(const Film& f, const Call& call);
ToolTask add_reference(const Film& f, const Call& call);
ToolTask set_generator(const Film& f, const Call& call);

// Write tools that are methods of `Film`: `generate` as one blocking job of its own, the rest
// queued with the film's writes.
ToolTask generate(const Film& f, const Call& call);
ToolTask library_write(const Film& f, const Call& call);
ToolTask add_note(const Film& f, const Call& call);

// The video tools, methods of `Film` (core/film/film.hpp) called with the call's film, chat and
// arguments. `set_video_draft` and `propose_video_prompt` are writes.
ToolTask view_video(const Film& f, const Call& call);
ToolTask scene_cast(const Film& f, const Call& call);
ToolTask list_videos(const Film& f, const Call& call);
ToolTask get_video_draft(const Film& f, const Call& call);
ToolTask set_video_draft(const Film& f, const Call& call);
ToolTask propose_video_prompt(const Film& f, const Call& call);

}  // namespace quorvella_core::film::tools
