#pragma once
// Films with a Brief on disk: the film folder made, helpers to put a Brief and an owner file,
// to move a film into an account and to read its versions.

#include <filesystem>
#include <optional>
#include <string>

#include "core/context/file.hpp"
#include "tests/core/repo/fixture.hpp"

namespace quorvella_test {

// The one message an error reads as: a refusal's sentence, else its text.
template <class T>
std::string said(const quorvella_core::Result<T>& r) {
  return r ? std::string("succeeded") : refusal(r.error());
}

class Briefs : public Records {
 public:
  // A film whose folder exists (its Brief "context.md" in it does not).
  std::string brief_film(const std::string& name = "Film");
  std::filesystem::path brief_of(const std::string& film) const;
  // Writes the Brief's bytes as they are.
  void put(const std::string& film, const std::string& bytes) const;
  // The Brief's bytes; "<none>" when there is no file.
  std::string file(const std::string& film) const;
  // An owner file of another install, or of this one.
  void owned_by(const std::string& film, const std::string& install) const;
  std::string mine() const;
  // The film in an account, with the role stored (none: the account's own film).
  void in_account(const std::string& film, const std::optional<std::string>& role = std::nullopt) const;
  // "seq|author|note|text" of each version, newest first, joined by ",".
  std::string versions(const std::string& film) const;
};

}  // namespace quorvella_test
