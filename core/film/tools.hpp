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

using Answer = boost::asio::awaitable<Result<boost::json::value>>;
using Handler = Answer (*)(const Film&, const Call&);

// Read tools.
Answer list_runs(const Film& f, const Call& call);
Answer read_file(const Film& f, const Call& call);
Answer view_file(const Film& f, const Call& call);
Answer list_files(const Film& f, const Call& call);
Answer view_images(const Film& f, const Call& call);
Answer list_assets(const Film& f, const Call& call);
Answer list_scenes(const Film& f, const Call& call);
Answer read_canvas(const Film& f, const Call& call);
Answer search_chats(const Film& f, const Call& call);
Answer get_generator(const Film& f, const Call& call);
Answer get_project_context(const Film& f, const Call& call);

// Write tools.
Answer like_image(const Film& f, const Call& call);
Answer propose_prompt(const Film& f, const Call& call);
Answer present_options(const Film& f, const Call& call);
Answer add_reference(const Film& f, const Call& call);
Answer set_generator(const Film& f, const Call& call);

// Write tools that are methods of `Film`: `generate` as one blocking job of its own, the rest
// queued with the film's writes.
Answer generate(const Film& f, const Call& call);
Answer library_write(const Film& f, const Call& call);
Answer add_note(const Film& f, const Call& call);

// The video tools, methods of `Film` (core/film/film.hpp) called with the call's film, chat and
// arguments. `set_video_draft` and `propose_video_prompt` are writes.
Answer view_video(const Film& f, const Call& call);
Answer scene_cast(const Film& f, const Call& call);
Answer list_videos(const Film& f, const Call& call);
Answer get_video_draft(const Film& f, const Call& call);
Answer set_video_draft(const Film& f, const Call& call);
Answer propose_video_prompt(const Film& f, const Call& call);

}  // namespace quorvella_core::film::tools
