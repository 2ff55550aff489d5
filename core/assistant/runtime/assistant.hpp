#pragma once
// What the façade and the shell ask of the assistant runtime. The runtime implements it; tests
// record it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/json_fwd.hpp"
#include "base/secret.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::assistant::runtime {

// One question about a video, from an object {"video_id", "frame", "mark_id"} or an array of
// the three in that order.
struct VideoAsk {
  std::string video_id;
  std::optional<std::int64_t> frame;  // as asked: the turn's context clamps it into the video
  std::optional<std::string> mark_id;

  bool operator==(const VideoAsk&) const = default;
};

// One operator message with its attachments.
struct UserTurn {
  std::string text;
  std::vector<std::string> uploads;
  std::optional<std::string> batch_run;
  std::optional<std::string> focus_image;
  std::vector<std::string> images;
  std::vector<std::string> files;
  std::optional<std::string> screen;
  std::vector<VideoAsk> videos;

  bool operator==(const UserTurn&) const = default;
};

class Assistant {
 public:
  virtual ~Assistant() = default;
  // Disposes every open model session of the film's chats. Never fails.
  virtual void stop_project(std::string_view project_id) = 0;
  // Queues an operator note for the chat, read at its next turn. Never fails.
  virtual void add_note(std::string_view chat_id, std::string_view text) = 0;
  // Plans a draft of the film's Brief from its library documents and returns at once; a newer
  // plan for the film overtakes an older one. False when no draft will be made.
  virtual bool schedule_brief(std::string_view project_id) = 0;
  // Whether a Brief draft runs for the film now.
  virtual bool brief_drafting(std::string_view project_id) const = 0;
  // Installs the provider's key, or with none removes it; either ends the keyring's refusal of
  // that provider's entry at start. Never fails.
  virtual void set_api_key(std::string_view provider, std::optional<quorvella_base::Secret> key) = 0;
  // Stops every session and asks the host to end, and returns at once; the program is quitting.
  virtual void shutdown_all() = 0;

  // ---- what the chat operations ask; none of these touches the database ----
  // Whether the chat's session has a turn running.
  virtual bool is_streaming(std::string_view chat_id) const = 0;
  virtual std::vector<std::string> streaming_chats() const = 0;
  // Starts the chat's title job in the background unless one runs; returns at once.
  virtual void name_chat(std::string_view chat_id) = 0;
  virtual bool has_api_key(std::string_view provider) const = 0;
  // Whether the keyring refused the provider's entry at start.
  virtual bool keychain_refused(std::string_view provider) const = 0;

  // ---- turns and the model; each is awaited on the run-time ----
  // Returns once the host took the turn, or with the refusal.
  virtual boost::asio::awaitable<Result<void>> send(std::string chat_id, UserTurn turn) = 0;
  virtual boost::asio::awaitable<Result<void>> retry(std::string chat_id) = 0;
  // Stop: "no assistant running" without a session; returns once the stop is under way.
  virtual boost::asio::awaitable<Result<void>> interrupt(std::string chat_id) = 0;
  // The provider and model in use (the chat's, or the defaults), the host's models, the keys
  // held and this month's use: {"provider", "modelId", "hasKey", "models", "keychainRefused",
  // "usage", "keys"}.
  virtual boost::asio::awaitable<Result<boost::json::object>> model_options(std::optional<std::string> chat_id) = 0;
  // A model the host lists, for the chat (its idle session disposed first) and as the default.
  virtual boost::asio::awaitable<Result<void>> select_model(std::optional<std::string> chat_id, std::string provider,
                                                            std::string model) = 0;

 protected:
  Assistant() = default;
};

}  // namespace quorvella_core::assistant::runtime

namespace quorvella_base::json {
// Snake-case keys, unknown ones ignored; "video_id" required, "frame" an integer of 0 or more.
template <>
struct Decode<quorvella_core::assistant::runtime::VideoAsk> {
  static Read<quorvella_core::assistant::runtime::VideoAsk> read(const boost::json::value& v);
};
}  // namespace quorvella_base::json
