#pragma once
// What one page command is made of: its row in the table (name, form, shared object, keys), the
// decoder its handler reads its arguments with, and the reply it gives. Each room of commands
// binds its handlers by name in an array of its own; the dispatcher gathers them.

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/errors.hpp"
#include "base/json.hpp"
#include "core/api/core.hpp"
#include "core/api/uploads.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {
class Secrets;
}
namespace quorvella_gen::fal {
struct FalSettings;
}

namespace quorvella_app::platform {
class State;
class Opener;
class Menu;
class Window;
struct Notification;
}  // namespace quorvella_app::platform

namespace quorvella_core::account {
class Account;
}  // namespace quorvella_core::account

namespace quorvella_app::commands {

namespace api = quorvella_core::api;
namespace asio = quorvella_core::runtime::asio;

// The façade's answer with its value as JSON: what every command gives the page.
using JsonAnswer = api::Answer<boost::json::value>;

inline constexpr std::string_view went_wrong = "Something went wrong. Try again.";

// What the call carries: one JSON value (its keys are the arguments when it is an object), or a
// file's bytes with the request's headers.
using Payload = std::variant<boost::json::value, api::RawRequest>;

// Reads a command's arguments in the order the command declares them. The first failure is
// kept; later reads give empty values and leave it alone, so a handler reads them all and then
// asks once: `if (!a) return a.refusal();`.
class Args {
 public:
  Args(std::string_view command, Payload payload);

  template <class T>
  T need(std::string_view key) {
    const boost::json::value* v = find(key);
    if (!failure_.empty()) return T{};
    if (v == nullptr) {
      missing(key);
      return T{};
    }
    return read<T>(*v, key).value_or(T{});
  }

  // Missing or null: none.
  template <class T>
  std::optional<T> maybe(std::string_view key) {
    const boost::json::value* v = find(key);
    if (!failure_.empty() || v == nullptr || v->is_null()) return std::nullopt;
    return read<T>(*v, key);
  }

  explicit operator bool() const { return failure_.empty(); }
  // The first failure's sentence, as the reply.
  JsonAnswer refusal() const;
  std::string_view command() const { return command_; }
  const Payload& payload() const { return payload_; }

  // The bytes and headers, moved out; "expected file bytes" for a JSON payload.
  api::Answer<api::RawRequest> raw();

 private:
  // Null when the key is absent (or the payload has no keys); records "bytes payload" itself.
  const boost::json::value* find(std::string_view key);
  void missing(std::string_view key);
  void refuse(std::string_view key, std::string_view reason);

  template <class T>
  std::optional<T> read(const boost::json::value& v, std::string_view key) {
    if constexpr (std::same_as<T, boost::json::value>) {
      return v;
    } else if constexpr (std::same_as<T, boost::json::object>) {
      if (v.is_object()) return v.get_object();
      refuse(key, quorvella_base::json::invalid_type(v, "a map").message);
      return std::nullopt;
    } else {
      auto got = quorvella_base::json::decode<T>(v);
      if (got) return std::move(got).value();
      refuse(key, got.error().message);
      return std::nullopt;
    }
  }

  std::string command_;
  Payload payload_;
  std::string failure_;
};

// The value a record, a list of records, a text, a number, a truth value or nothing answers.
template <class T>
boost::json::value answer_json(const T& v) {
  if constexpr (std::same_as<T, boost::json::value> || std::same_as<T, boost::json::object> ||
                std::same_as<T, boost::json::array>) {
    return boost::json::value(v);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || std::is_arithmetic_v<T>) {
    return boost::json::value(v);
  } else if constexpr (requires { typename T::value_type; v.begin(); } && !std::same_as<T, std::string>) {
    boost::json::array out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(answer_json(item));
    return out;
  } else if constexpr (requires { v.has_value(); *v; }) {
    return v ? answer_json(*v) : boost::json::value(nullptr);
  } else {
    return to_json(v);
  }
}

// An operation's answer as the command's reply: void is null.
template <class T>
JsonAnswer as_reply(const api::Answer<T>& got) {
  if (!got) return quorvella_base::outcome::failure(got.error());
  if constexpr (std::is_void_v<T>) {
    return quorvella_base::outcome::success(boost::json::value(nullptr));
  } else {
    return quorvella_base::outcome::success(answer_json(got.value()));
  }
}

// What the shell lends commands that need more than the core.
struct Services {
  std::function<void(int)> exit;              // ends the run with this exit code
  std::shared_ptr<platform::Opener> opener;   // the system's "open"
  // Hands a system notification to the shell's service, which shows it on the main thread;
  // none where the shell has no such service.
  std::function<void(platform::Notification)> notify;
  // Where the key commands keep the keys: the system keyring in the program.
  std::shared_ptr<const quorvella_core::account::Secrets> keyring = {};
  // fal's addresses for a client made from a new key; none: fal's own.
  std::shared_ptr<const quorvella_gen::fal::FalSettings> fal = {};
  // Runs a job on the shell's main thread with the window labelled "main"; nothing happens
  // without a shell.
  std::function<void(std::function<void(platform::Window&)>)> with_window = {};
  // Starts a fresh copy on the account's folder, then quits this one (app/startup/quit.hpp).
  std::function<void()> relaunch = {};
  // How long a window opening a film waits for a fork of it to end.
  std::chrono::milliseconds fork_wait = std::chrono::seconds(120);
  // Runs a job on the shell's main thread with the application's menu; nothing happens without
  // a shell.
  std::function<void(std::function<void(platform::Menu&)>)> with_menu = {};
};

// What a task handler runs with. `core` is the registered one (none for rows that need none).
struct Ctx {
  std::string_view command;
  std::shared_ptr<const api::Core> core;
  std::shared_ptr<quorvella_core::account::Account> account;  // the rows on the account only
  quorvella_core::runtime::Runtime& runtime;
  platform::State* state;  // none before the shell exists
  const Services& services;
};

// How a command runs.
enum class Form {
  blocking,        // on the blocking pool under "you"
  awaited,         // on the run-time, the task's origin "you"
  worker,          // on a run-time worker, no origin
  blocking_plain,  // its own job on the blocking pool, no origin
};

// The shared object a command fetches before anything else.
enum class Shared { none, core, account, updates };

// A key's JSON type, as the page sends it.
enum class Type { string, integer, number, boolean, strings, object, array, any, record, header };

struct Key {
  std::string_view name;
  Type type;
  bool optional = false;
};

struct Row {
  std::string_view name;
  Form form;
  Shared shared;
  std::span<const Key> keys;  // the headers of the byte commands
  bool bytes = false;
};

// A blocking body (run on the pool inside "you"), or a task for the other forms.
using Body = JsonAnswer (*)(Args&, const api::Core&);
using Task = asio::awaitable<JsonAnswer> (*)(Args&, Ctx&);

struct Handler {
  std::string_view name;
  Body body = nullptr;
  Task task = nullptr;
};

// Runs `body` on the pool inside "you" and awaits it; a throw is logged and answers `went_wrong`.
asio::awaitable<JsonAnswer> blocking(Ctx& ctx, std::function<JsonAnswer(const api::Core&)> body);

// Each room's handlers, gathered in table.cpp.
extern const std::span<const Handler> films_handlers;
extern const std::span<const Handler> scenes_handlers;
extern const std::span<const Handler> start_handlers;
extern const std::span<const Handler> update_handlers;
extern const std::span<const Handler> canvas_handlers;
extern const std::span<const Handler> settings_handlers;
extern const std::span<const Handler> context_handlers;
extern const std::span<const Handler> library_handlers;
extern const std::span<const Handler> pictures_handlers;
extern const std::span<const Handler> documents_handlers;
extern const std::span<const Handler> videos_handlers;
extern const std::span<const Handler> review_handlers;
extern const std::span<const Handler> bell_handlers;
extern const std::span<const Handler> account_handlers;
extern const std::span<const Handler> models_handlers;
extern const std::span<const Handler> keys_handlers;
extern const std::span<const Handler> generate_handlers;
extern const std::span<const Handler> runs_handlers;
extern const std::span<const Handler> composer_handlers;
extern const std::span<const Handler> video_composer_handlers;
extern const std::span<const Handler> people_handlers;
extern const std::span<const Handler> workspaces_handlers;
extern const std::span<const Handler> bring_handlers;
extern const std::span<const Handler> sync_handlers;
extern const std::span<const Handler> assistant_handlers;
extern const std::span<const Handler> app_handlers;
extern const std::span<const Handler> dev_handlers;

}  // namespace quorvella_app::commands
