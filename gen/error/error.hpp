/*
 * Holds one failure as a variant of the base library's errors and two plain-text kinds, and gives
 * the library its Result type. Functions return a base error or a factory's Error directly, and
 * callers read it as text or take the payload.
 */
#pragma once
// The generation library's error. Its texts carry the same prefixes as the core's error,
// so an error keeps its text when the core converts it.

#include <string>
#include <variant>

#include <fmt/format.h>

#include "base/errors.hpp"

namespace quorvella_gen::error {

using quorvella_base::HttpError;
using quorvella_base::ImageError;
using quorvella_base::IoError;
using quorvella_base::JsonError;

class Error {
 public:
  // Rejected and Other hold the same field but are separate types, so the variant and its visitors
  // can tell them apart.
  struct Rejected {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  using Payload = std::variant<IoError, JsonError, HttpError, ImageError, Rejected, Other>;

  // These four constructors are implicit so that a function returning Result can return a base
  // error as it is.
  Error(IoError e) : payload_(std::move(e)) {}
  Error(JsonError e) : payload_(std::move(e)) {}
  Error(HttpError e) : payload_(std::move(e)) {}
  Error(ImageError e) : payload_(std::move(e)) {}
  static Error rejected(std::string text) { return Error(Rejected{std::move(text)}); }
  static Error other(std::string text) { return Error(Other{std::move(text)}); }

  const Payload& payload() const& { return payload_; }
  // Works on an expiring Error alone, since it gives the payload away.
  Payload&& payload() && { return std::move(payload_); }

  std::string to_string() const;
  std::string debug() const;

 private:
  explicit Error(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

}  // namespace quorvella_gen::error

namespace quorvella_gen {
using error::Error;
template <class T>
using Result = quorvella_base::Outcome<T, Error>;
}  // namespace quorvella_gen

template <>
struct fmt::formatter<quorvella_gen::error::Error> : fmt::formatter<std::string_view> {
  auto format(const quorvella_gen::error::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
