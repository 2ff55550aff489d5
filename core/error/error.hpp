#pragma once
// The core's one error type and `Result<T>`.
//
// Five variants wrap an outside library's error whole (kept as a value, so callers can read
// the SQLite result code or the OS error number); six carry a text of the program's own.

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/errors.hpp"
#include "core/error/sqlite_error.hpp"
#include "gen/error/error.hpp"

namespace quorvella_core::error {

using quorvella_core::SqliteError;
using quorvella_base::HttpError;
using quorvella_base::ImageError;
using quorvella_base::IoError;
using quorvella_base::JsonError;

class Error {
 public:
  enum class Kind {
    Db,
    Io,
    Json,
    Http,
    Image,
    NotFound,
    InvalidState,
    AgentSessionUnavailable,
    AgentCommandTimeout,
    Rejected,
    Other,
  };

  // Conversions from the wrapped errors, used implicitly when a failure is passed upward.
  Error(SqliteError e) : payload_(std::move(e)) {}
  Error(IoError e) : payload_(std::move(e)) {}
  Error(JsonError e) : payload_(std::move(e)) {}
  Error(HttpError e) : payload_(std::move(e)) {}
  Error(ImageError e) : payload_(std::move(e)) {}
  // Case by case, keeping the payload and so the text.
  Error(quorvella_gen::error::Error e);

  // "image {}", "project {}", ...: the kind of the missing thing first, then its id.
  static Error not_found(std::string text) { return Error(Kind::NotFound, std::move(text)); }
  static Error invalid_state(std::string text) { return Error(Kind::InvalidState, std::move(text)); }
  static Error agent_session_unavailable(std::string text) {
    return Error(Kind::AgentSessionUnavailable, std::move(text));
  }
  // Carries the name of the agent-host command that got no answer.
  static Error agent_command_timeout(std::string command) {
    return Error(Kind::AgentCommandTimeout, std::move(command));
  }
  // A finished sentence for the user, shown as it is.
  static Error rejected(std::string sentence) { return Error(Kind::Rejected, std::move(sentence)); }
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
  // For handlers that catch: the exception in flight (or the given one) as `Other`.
  static Error from_exception(std::exception_ptr e = std::current_exception());

  Kind kind() const;
  bool is(Kind k) const { return kind() == k; }

  // The wrapped value of the five library variants; null for the others.
  const SqliteError* db() const { return std::get_if<SqliteError>(&payload_); }
  const IoError* io() const { return std::get_if<IoError>(&payload_); }
  const JsonError* json() const { return std::get_if<JsonError>(&payload_); }
  const HttpError* http() const { return std::get_if<HttpError>(&payload_); }
  const ImageError* image() const { return std::get_if<ImageError>(&payload_); }
  // The carried text of the six text variants; null for the library variants.
  const std::string* text() const;

  std::string to_string() const;
  std::string debug() const;
  // Display text of the wrapped error; none for the text variants.
  std::optional<std::string> source() const;

 private:
  struct Text {
    Kind kind;
    std::string text;
  };
  Error(Kind k, std::string text) : payload_(Text{k, std::move(text)}) {}

  std::variant<SqliteError, IoError, JsonError, HttpError, ImageError, Text> payload_;
};

}  // namespace quorvella_core::error

namespace quorvella_core {
using error::Error;
template <class T>
using Result = quorvella_base::Outcome<T, Error>;
using quorvella_base::outcome::success;
}  // namespace quorvella_core

template <>
struct fmt::formatter<quorvella_core::error::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvella_core::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
