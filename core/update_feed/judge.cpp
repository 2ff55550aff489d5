/*
 * Decides whether a feed may be believed and whether it offers something newer than the running
 * version. judge rebuilds the manifest text from the feed's channel and stamp and the offered
 * release, checks the feed's signature over that text, and only then compares channel, stamp and
 * versions. The stamp it returns is one a caller can pass back as seen; nothing is kept here
 * between calls.
 */
#include "core/update_feed/judge.hpp"

#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/overload.hpp"
#include "core/update_feed/minisign.hpp"
#include "core/update_feed/semver.hpp"
#include "core/update_feed/url.hpp"

namespace quorvella_core::update_feed {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;

std::string Refused::to_string() const {
  return std::visit(quorvella_base::Overload{
                        [](const Unsigned&) -> std::string { return "the feed isn't signed"; },
                        [](const BadSignature&) -> std::string { return "the feed's signature doesn't match"; },
                        [](const WrongChannel& w) { return fmt::format("the feed is for channel '{}'", w.channel); },
                        [](const Older& o) {
                          return fmt::format("the feed is older than one already seen (published {}, seen {})",
                                             o.published, o.seen);
                        },
                        [](const BadVersion& b) { return fmt::format("a version that can't be read: {}", b.text); },
                    },
                    why);
}

// The signature covers these exact bytes, so the field order, the labels and the last line feed
// must match what was signed; changing one makes existing signatures fail.
std::optional<std::string> manifest_text(std::string_view channel, std::int64_t published, const Offered& offered) {
  auto url = serialised_url(offered.url);
  if (!url) return std::nullopt;
  return fmt::format("quorvella-update-manifest-v1\nchannel={}\npublished={}\nversion={}\nurl={}\nsignature={}\n",
                     channel, published, offered.version, *url, offered.signature);
}

namespace {

// Drops leading v letters, since parse_version takes only digits there: v1.4.0 reads as 1.4.0.
std::optional<Version> read_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_version(text);
}

}  // namespace

quorvella_base::Outcome<FeedVerdict, Refused> judge(const json::value& feed, const Offered& offered,
                                                    std::string_view key, std::string_view channel,
                                                    std::string_view running, std::optional<std::int64_t> seen) {
  const json::object* top = feed.if_object();
  const json::value* sig = top ? top->if_contains("manifest_signature") : nullptr;
  const json::value* chan = top ? top->if_contains("channel") : nullptr;
  const json::value* pub = top ? top->if_contains("published") : nullptr;
  // A number with a fraction or past the signed range counts as missing.
  if (sig == nullptr || !sig->is_string() || chan == nullptr || !chan->is_string() || pub == nullptr ||
      !pub->is_int64()) {
    return outcome::failure(Refused{Refused::Unsigned{}});
  }
  // A view into feed, so a refusal that carries the channel copies it into a string.
  const std::string_view feed_channel = chan->get_string();
  const std::int64_t published = pub->get_int64();

  // An address, key or signature that doesn't parse gets the same refusal as a failed check.
  const auto bad = [] { return outcome::failure(Refused{Refused::BadSignature{}}); };
  const std::optional<std::string> manifest = manifest_text(feed_channel, published, offered);
  if (!manifest) return bad();
  const std::optional<std::string> key_file = minisign::unbase64_canonical(key);
  const std::optional<std::string> sig_file = minisign::unbase64_canonical(sig->get_string());
  if (!key_file || !sig_file) return bad();
  const auto public_key = minisign::parse_public_key(*key_file);
  const auto signature = minisign::parse_signature(*sig_file);
  if (!public_key || !signature || !minisign::verify(*public_key, *signature, *manifest)) return bad();

  if (feed_channel != channel) return outcome::failure(Refused{Refused::WrongChannel{std::string(feed_channel)}});
  // An equal stamp passes, so the same feed can be judged again: with 100 seen, 99 is refused and
  // 100 isn't.
  if (seen && published < *seen) return outcome::failure(Refused{Refused::Older{published, *seen}});

  const auto release = read_version(offered.version);
  if (!release) return outcome::failure(Refused{Refused::BadVersion{offered.version}});
  const auto current = read_version(running);
  if (!current) return outcome::failure(Refused{Refused::BadVersion{std::string(running)}});
  // Equal versions count as nothing newer, and so does an older release: 1.4.0 offered to a
  // running 1.5.0 gives true.
  return outcome::success(FeedVerdict{*release <= *current, published});
}

}  // namespace quorvella_core::update_feed
