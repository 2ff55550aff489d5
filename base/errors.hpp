#pragma once
// Error records of the outside libraries the program wraps (files, JSON, HTTP, pictures).
// They are kept whole as values, so callers can look inside (an OS error number, an HTTP
// status), and shared by the generation library and the core, which wrap them unchanged.

#include <string>
#include <string_view>

#include <boost/outcome/result.hpp>
#include <boost/outcome/try.hpp>

namespace quorvella_base {

namespace outcome = boost::outcome_v2;

// A result whose wrong access ends the program instead of reading garbage.
template <class T, class E>
using Outcome = outcome::result<T, E, outcome::policy::terminate>;

// An operating-system or file error. `os_code` is the errno value, 0 when there is none.
struct IoError {
  int os_code = 0;
  std::string message;

  // From an errno value: the system's text for it, after `context` when one is given.
  static IoError from_errno(int code, std::string_view context = {});
  // Without an OS error number.
  static IoError other(std::string message);

  std::string to_string() const;  // "message (os error N)" or "message"
  std::string debug() const;
};

// A JSON reading or writing error.
struct JsonError {
  std::string message;
  std::string to_string() const { return message; }
  std::string debug() const;
};

// An HTTP client error. `status` is the HTTP status when an answer arrived, else 0.
struct HttpError {
  std::string message;
  int status = 0;
  std::string to_string() const { return message; }
  std::string debug() const;
};

// A picture codec error.
struct ImageError {
  std::string message;
  std::string to_string() const { return message; }
  std::string debug() const;
};

// Rust-like debug text of a string: quoted, with escapes.
std::string debug_quoted(std::string_view text);

}  // namespace quorvella_base
