#pragma once
// Semantic versions (semver.org 2.0.0) and their precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvella_core::update_feed {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
  std::vector<std::string> build;  // likewise

  // Major, minor, patch, then pre-release (a pre-release sorts before its release); build
  // metadata decides only between versions otherwise equal (none before some).
  std::strong_ordering operator<=>(const Version& o) const;
  bool operator==(const Version& o) const { return (*this <=> o) == 0; }
};

// The strict form: no leading zeros in numbers, no empty identifiers, nothing around it.
std::optional<Version> parse_version(std::string_view text);

}  // namespace quorvella_core::update_feed
