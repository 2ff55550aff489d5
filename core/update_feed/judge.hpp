#pragma once
// Judging an update feed by the program's own rules: a manifest signed with the update key binds
// the feed to a channel, a publish stamp, a version and one exact archive (through the archive's
// own signature). No input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "base/errors.hpp"

namespace quorvella_core::update_feed {

struct FeedVerdict {
  bool nothing_newer = false;
  std::int64_t published = 0;
};

// Why a feed was refused; `to_string()` is its sentence.
struct Refused {
  struct Unsigned {};
  struct BadSignature {};
  struct WrongChannel {
    std::string channel;
  };
  struct Older {
    std::int64_t published;
    std::int64_t seen;
  };
  struct BadVersion {
    std::string text;
  };
  std::variant<Unsigned, BadSignature, WrongChannel, Older, BadVersion> why;

  std::string to_string() const;
};

// What the updater's check reports of the offered release.
struct Offered {
  std::string version;    // the release's version text
  std::string url;        // the archive's address for this platform
  std::string signature;  // the archive's signature text for this platform, as in the feed
};

// The six lines the manifest signature covers, the address as a browser writes it back
// (`serialised_url`). None when the address doesn't parse.
std::optional<std::string> manifest_text(std::string_view channel, std::int64_t published, const Offered& offered);

// `key` is the Base64 of a minisign public-key file; `seen` the largest stamp accepted so far.
quorvella_base::Outcome<FeedVerdict, Refused> judge(const boost::json::value& feed, const Offered& offered,
                                                    std::string_view key, std::string_view channel,
                                                    std::string_view running, std::optional<std::int64_t> seen);

}  // namespace quorvella_core::update_feed
