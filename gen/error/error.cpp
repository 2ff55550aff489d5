/*
 * Renders the payload as text in two forms, each by visiting the variant. Neither visitor has a
 * catch-all branch, so a new payload type needs a branch in both.
 */
#include "gen/error/error.hpp"

#include "base/overload.hpp"

namespace quorvella_gen::error {

using quorvella_base::Overload;

// Other carries no prefix: a rejected "x" reads "rejected: x", while an other "x" reads just "x".
std::string Error::to_string() const {
  return std::visit(Overload{
                        [](const IoError& e) { return "io: " + e.to_string(); },
                        [](const JsonError& e) { return "json: " + e.to_string(); },
                        [](const HttpError& e) { return "http: " + e.to_string(); },
                        [](const ImageError& e) { return "image: " + e.to_string(); },
                        [](const Rejected& e) { return "rejected: " + e.text; },
                        [](const Other& e) { return e.text; },
                    },
                    payload_);
}

// Here Other shows its name too, and the two plain texts go through debug_quoted, which keeps them
// apart from the wrapping name and brackets.
std::string Error::debug() const {
  using quorvella_base::debug_quoted;
  return std::visit(Overload{
                        [](const IoError& e) { return "Io(" + e.debug() + ")"; },
                        [](const JsonError& e) { return "Json(" + e.debug() + ")"; },
                        [](const HttpError& e) { return "Http(" + e.debug() + ")"; },
                        [](const ImageError& e) { return "Image(" + e.debug() + ")"; },
                        [](const Rejected& e) { return "Rejected(" + debug_quoted(e.text) + ")"; },
                        [](const Other& e) { return "Other(" + debug_quoted(e.text) + ")"; },
                    },
                    payload_);
}

}  // namespace quorvella_gen::error
