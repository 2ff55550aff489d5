/*
 * Folds failures of several sources into one value type and renders it as text. The payload is a
 * variant: structured errors keep their own type, and the rest share Text, a string tagged with
 * its kind. Queries visit the payload, so a new alternative needs a branch in the visits that name
 * the types one by one.
 */
#include "core/error/error.hpp"

#include "base/overload.hpp"

namespace quorvella_core::error {

using quorvella_base::Overload;

namespace {
const char* kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::Db: return "Db";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Json: return "Json";
    case Error::Kind::Http: return "Http";
    case Error::Kind::Image: return "Image";
    case Error::Kind::NotFound: return "NotFound";
    case Error::Kind::InvalidState: return "InvalidState";
    case Error::Kind::AgentSessionUnavailable: return "AgentSessionUnavailable";
    case Error::Kind::AgentCommandTimeout: return "AgentCommandTimeout";
    case Error::Kind::Rejected: return "Rejected";
    case Error::Kind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a kind is added without a name.
  return "Other";
}
}  // namespace

// std::visit needs the same return type from every branch, so each names the variant itself.
// Rejected and Other become Text and then differ only in their tag.
Error::Error(quorvella_gen::error::Error e)
    : payload_(std::visit(
          Overload{
              [](IoError&& x) -> decltype(payload_) { return std::move(x); },
              [](JsonError&& x) -> decltype(payload_) { return std::move(x); },
              [](HttpError&& x) -> decltype(payload_) { return std::move(x); },
              [](ImageError&& x) -> decltype(payload_) { return std::move(x); },
              [](quorvella_gen::error::Error::Rejected&& x) -> decltype(payload_) {
                return Text{Kind::Rejected, std::move(x.text)};
              },
              [](quorvella_gen::error::Error::Other&& x) -> decltype(payload_) {
                return Text{Kind::Other, std::move(x.text)};
              },
          },
          std::move(e).payload())) {}

Error Error::from_exception(std::exception_ptr e) {
  try {
    // Rethrowing a null exception_ptr is undefined, so null skips the throw and ends at the last
    // return. Of a standard exception only the what() text is kept.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return other(ex.what());
  } catch (...) {
    return other("unknown exception");
  }
  return other("unknown exception");
}

// For Text the kind is the stored tag; for the others it follows from the payload's type.
Error::Kind Error::kind() const {
  return std::visit(Overload{
                        [](const SqliteError&) { return Kind::Db; },
                        [](const IoError&) { return Kind::Io; },
                        [](const JsonError&) { return Kind::Json; },
                        [](const HttpError&) { return Kind::Http; },
                        [](const ImageError&) { return Kind::Image; },
                        [](const Text& t) { return t.kind; },
                    },
                    payload_);
}

// Null unless the payload is Text. The pointer leads into this error and must not outlive it.
const std::string* Error::text() const {
  const Text* t = std::get_if<Text>(&payload_);
  return t ? &t->text : nullptr;
}

std::string Error::to_string() const {
  return std::visit(Overload{
                        [](const SqliteError& e) { return "database: " + e.to_string(); },
                        [](const IoError& e) { return "io: " + e.to_string(); },
                        [](const JsonError& e) { return "json: " + e.to_string(); },
                        [](const HttpError& e) { return "http: " + e.to_string(); },
                        [](const ImageError& e) { return "image: " + e.to_string(); },
                        [](const Text& t) -> std::string {
                          switch (t.kind) {
                            case Kind::NotFound: return "not found: " + t.text;
                            case Kind::InvalidState: return "invalid state: " + t.text;
                            case Kind::AgentSessionUnavailable: return "agent session unavailable: " + t.text;
                            // The text lands mid-sentence here: "start" reads "Agent start command
                            // timed out".
                            case Kind::AgentCommandTimeout: return "Agent " + t.text + " command timed out";
                            case Kind::Rejected: return "rejected: " + t.text;
                            // Other gets no prefix, so its text appears as given.
                            default: return t.text;
                          }
                        },
                    },
                    payload_);
}

// Text goes in without to_string's wording, as the kind's name already stands before the
// parentheses.
std::string Error::debug() const {
  std::string field = std::visit(Overload{
                                     [](const SqliteError& e) { return e.debug(); },
                                     [](const IoError& e) { return e.debug(); },
                                     [](const JsonError& e) { return e.debug(); },
                                     [](const HttpError& e) { return e.debug(); },
                                     [](const ImageError& e) { return e.debug(); },
                                     [](const Text& t) { return quorvella_base::debug_quoted(t.text); },
                                 },
                                 payload_);
  return fmt::format("{}({})", kind_name(kind()), field);
}

std::optional<std::string> Error::source() const {
  // For a Text payload this overload wins over the generic one. An IoError that reads "disk full"
  // gives just that as its source, while to_string gives "io: disk full".
  return std::visit(Overload{
                        [](const Text&) -> std::optional<std::string> { return std::nullopt; },
                        [](const auto& e) -> std::optional<std::string> { return e.to_string(); },
                    },
                    payload_);
}

}  // namespace quorvella_core::error
