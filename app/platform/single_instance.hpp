#pragma once
// The hand-over socket: a copy that finds the data folder held tells the running copy to come
// forward. Only peers of our own user are spoken to, in both directions, and the socket lives in
// a folder no other user can enter.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_app::platform {

using quorvella_core::Result;

// What a connecting copy sent: its working folder and its arguments.
struct HandOver {
  std::string folder;
  std::vector<std::string> args;
};

// "<folder>\0\0<arg>\0<arg>..."; the bare two zero bytes carry no folder and no arguments.
std::string handover_message(std::string_view folder, const std::vector<std::string>& args);
HandOver parse_handover(std::string_view message);

// $XDG_RUNTIME_DIR (else "/tmp/quorvella-<uid>", made 0700 and checked to be ours) joined with
// the identifier, every "." and "-" as "_", and "_si.sock".
Result<std::filesystem::path> handover_socket(std::string_view app_id);

// "<parent>/quorvella-<uid>", made 0700 when missing; an error when what is there is not a
// folder of this user that only it can enter.
Result<std::filesystem::path> private_folder(const std::filesystem::path& parent);

// Connects, checks that the listener is our user, writes `message` whole. True when all of it
// went through.
Result<void> hand_over(const std::filesystem::path& socket, std::string_view message);

// Listens on the socket on a thread of its own and calls `callback` there for every copy of
// our user that connects; others are refused and logged. Dropping it stops the thread and
// removes the socket file, unless a later copy has put its own in its place.
class Listener {
 public:
  using Callback = std::function<void(HandOver)>;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  static Result<std::unique_ptr<Listener>> listen(const std::filesystem::path& socket, Callback callback);

 private:
  struct State;
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The start of the single-instance plug-in: hand this copy's message over when a copy answers
// (`handed_over`, the caller ends with status 0); when nothing listens, replace a left-over
// socket file and listen; on any other failure log it at debug and go on without listening.
// A relaunched copy (`take_over`) never hands over, the copy before it being on its way out: it
// replaces that copy's socket at once.
struct Started {
  bool handed_over = false;
  std::unique_ptr<Listener> listener;
};
Started start_single_instance(const std::filesystem::path& socket, std::string_view message,
                              Listener::Callback callback, bool take_over = false);

}  // namespace quorvella_app::platform
