/*
 * Turns an Error into one sentence the person can read, while technical details go to the log.
 * sentence_for looks at the attached database, file and HTTP details before the error's kind,
 * because they allow more precise advice. copy_out puts the cases of saving to a chosen place in
 * front and leaves the rest to sentence_for.
 */
#include "core/api/sentence.hpp"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "base/unicode.hpp"

namespace quorvella_core::api {

namespace {

constexpr const char* busy = "Your data is busy. Try again in a moment.";
constexpr const char* full = "Your disk is full. Free some space and try again.";
constexpr const char* offline = "Couldn't reach the service. Check your connection and try again.";
constexpr const char* not_now = "That can't be done right now. Try again.";
constexpr const char* general = "Something went wrong. Try again.";

// Compares plain characters because std::isspace is undefined for negative values, which bytes of
// UTF-8 text can have.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `text` and lives no longer than it. Empty or blank text gives an empty
// word.
std::string_view first_word(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size() && is_space(text[b])) ++b;
  std::size_t end = b;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(b, end - b);
}

// The first word picks the noun: "Scene 12" is lowered to "scene" and becomes "That folder no
// longer exists".
std::string gone(const std::string& text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> nouns{{
      {"run", "That batch"},
      {"image", "That image"},
      {"asset", "That asset"},
      {"scene", "That folder"},
      {"upload", "That picture"},
      {"project", "That project"},
  }};
  const std::string word = quorvella_base::unicode::to_lower(first_word(text));
  for (const auto& [w, noun] : nouns) {
    if (word == w) {
      spdlog::warn("not found: {}", text);
      return std::string(noun) + " no longer exists";
    }
  }
  // Text that already names its noun is kept, so "That chat" becomes "That chat no longer exists".
  if (text.starts_with("That ")) return text + " no longer exists";
  spdlog::warn("not found: {}", text);
  return "That no longer exists";
}

}  // namespace

std::string sentence_for(Error err) {
  using K = Error::Kind;
  if (const auto* d = err.db()) {
    if (d->code == SQLITE_BUSY || d->code == SQLITE_LOCKED) {
      spdlog::error("{}", d->to_string());
      return busy;
    }
    if (d->code == SQLITE_FULL) {
      spdlog::error("{}", d->to_string());
      return full;
    }
  }
  // A full disk can surface through SQLite or through a file write; both get the same sentence.
  if (const auto* io = err.io(); io && io->os_code == ENOSPC) {
    spdlog::error("{}", io->to_string());
    return full;
  }
  if (const auto* h = err.http()) {
    spdlog::error("{}", h->to_string());
    return offline;
  }
  // The first three cases dereference text(), so errors of these kinds must carry one.
  switch (err.kind()) {
    case K::NotFound: return gone(*err.text());
    case K::InvalidState: spdlog::error("{}", *err.text()); return not_now;
    case K::Rejected: return *err.text();
    default: spdlog::error("{}", err.to_string()); return general;
  }
}

std::string copy_out(Error err) {
  if (const auto* io = err.io()) {
    // Tested before the fallback, which would answer ENOSPC with its general disk sentence.
    if (io->os_code == ENOSPC) {
      spdlog::error("{}", io->to_string());
      return "Couldn't save. The disk is full.";
    }
    if (io->os_code == EACCES || io->os_code == EPERM || io->os_code == EROFS) {
      spdlog::error("{}", io->to_string());
      return "Couldn't save there. Choose another folder.";
    }
  }
  return sentence_for(std::move(err));
}

}  // namespace quorvella_core::api
