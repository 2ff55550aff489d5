#include "core/update_feed/judge.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "core/update_feed/minisign.hpp"
#include "core/update_feed/semver.hpp"
#include "core/update_feed/url.hpp"
#include "tests/core/update/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
namespace feed = quorvella_core::update_feed;
namespace t = quorvella_test::update;

// One key pair for the suite: minisign makes it in a few milliseconds, but the table is long.
class Judge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quorvella_test::TempDir();
    keys_ = new t::Keys(t::make_keys(dir_->path() / "k"));
    other_ = new t::Keys(t::make_keys(dir_->path() / "other"));
  }
  static void TearDownTestSuite() {
    delete other_;
    delete keys_;
    delete dir_;
  }

  struct Signed {
    json::object feed;
    feed::Offered offered;
  };

  // A feed as a deployment signs it: the manifest over what the check will report.
  static Signed make(const std::string& version = "2.0.0", const std::string& channel = "demo",
                     std::int64_t published = 100, bool legacy = false, const t::Keys* by = nullptr) {
    Signed s;
    s.offered.version = version;
    s.offered.url = "https://Updates.Example:443/v1/updates/demo/quorvella-" + version + ".tar.gz";
    s.offered.signature = quorvella_base::base64(t::sign(*keys_, "archive " + version));
    const auto manifest = feed::manifest_text(channel, published, s.offered);
    EXPECT_TRUE(manifest);
    s.feed["version"] = version;
    s.feed["channel"] = channel;
    s.feed["published"] = published;
    s.feed["manifest_signature"] = quorvella_base::base64(t::sign(by ? *by : *keys_, *manifest, legacy));
    return s;
  }

  static auto judged(const Signed& s, std::string_view running = "1.9.3", std::optional<std::int64_t> seen = {}) {
    return feed::judge(s.feed, s.offered, keys_->key, "demo", running, seen);
  }

  static quorvella_test::TempDir* dir_;
  static t::Keys* keys_;
  static t::Keys* other_;
};
quorvella_test::TempDir* Judge::dir_ = nullptr;
t::Keys* Judge::keys_ = nullptr;
t::Keys* Judge::other_ = nullptr;

TEST_F(Judge, AcceptsBothSignatureFormsAndComparesVersions) {
  for (bool legacy : {false, true}) {
    auto got = judged(make("2.0.0", "demo", 100, legacy));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_FALSE(got.value().nothing_newer);
    EXPECT_EQ(got.value().published, 100);
  }
  struct Case {
    std::string release, running;
    bool nothing_newer;
  };
  for (const Case& c : {Case{"2.0.0", "vv1.9.3", false}, Case{"1.9.0", "2.0.0", true},
                        Case{"2.0.0-beta.1", "2.0.0", true}, Case{"2.0.0", "2.0.0", true},
                        Case{"2.0.0", "2.0.0-rc.1", false}}) {
    auto got = judged(make(c.release), c.running);
    ASSERT_TRUE(got) << c.release << " " << got.error().to_string();
    EXPECT_EQ(got.value().nothing_newer, c.nothing_newer) << c.release << " against " << c.running;
  }
  // An equal stamp passes the date test.
  EXPECT_TRUE(judged(make(), "1.9.3", 100));
}

TEST_F(Judge, RefusesWithItsSentence) {
  struct Case {
    std::string name;
    std::function<void(Signed&)> edit;
    std::string sentence;
    std::optional<std::int64_t> seen = {};
    std::string running = "1.9.3";
  };
  const std::string unsigned_ = "the feed isn't signed", bad = "the feed's signature doesn't match";
  const Signed base = make();
  std::vector<Case> cases{
      {"no manifest_signature", [](Signed& s) { s.feed.erase("manifest_signature"); }, unsigned_},
      {"published 1.5", [](Signed& s) { s.feed["published"] = 1.5; }, unsigned_},
      {"published a string", [](Signed& s) { s.feed["published"] = "100"; }, unsigned_},
      {"published 2^63", [](Signed& s) { s.feed["published"] = std::uint64_t{1} << 63; }, unsigned_},
      {"channel a number", [](Signed& s) { s.feed["channel"] = 1; }, unsigned_},
      {"url edited", [](Signed& s) { s.offered.url = "https://updates.example/v1/updates/demo/other.tar.gz"; }, bad},
      {"version edited", [](Signed& s) { s.offered.version = "2.0.1"; }, bad},
      {"archive signature edited", [](Signed& s) { s.offered.signature = quorvella_base::base64(std::string("x")); },
       bad},
      {"channel edited", [](Signed& s) { s.feed["channel"] = "beta"; }, bad},
      {"published edited", [](Signed& s) { s.feed["published"] = 101; }, bad},
      {"another key", [](Signed& s) { s = make("2.0.0", "demo", 100, false, other_); }, bad},
      {"signature not Base64", [](Signed& s) { s.feed["manifest_signature"] = "not base64!"; }, bad},
      {"trusted comment edited",
       [](Signed& s) {
         auto text = feed::minisign::unbase64_canonical(s.feed["manifest_signature"].as_string());
         const auto at = text->find("trusted comment: t");
         text->replace(at, 18, "trusted comment: u");
         s.feed["manifest_signature"] = quorvella_base::base64(*text);
       },
       bad},
      {"channel Demo", [](Signed& s) { s = make("2.0.0", "Demo"); }, "the feed is for channel 'Demo'"},
      {"older", [](Signed& s) { s = make("2.0.0", "demo", 99); },
       "the feed is older than one already seen (published 99, seen 100)", 100},
      {"release x.y", [](Signed& s) { s = make("x.y"); }, "a version that can't be read: x.y"},
      {"running unreadable", [](Signed&) {}, "a version that can't be read: v1.9", {}, "v1.9"},
  };
  for (Case& c : cases) {
    Signed s = base;
    c.edit(s);
    auto got = judged(s, c.running, c.seen);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().to_string(), c.sentence) << c.name;
  }
}

// A deployment signs the address as a browser writes it back, whatever form the feed gave it in.
TEST_F(Judge, AcceptsAManifestOverTheSerialisedAddress) {
  Signed s = make();
  s.offered.url = "HTTPS://Updates.EXAMPLE:443/v1/./updates/demo/x/../quorvella 2.0.0.tar.gz?a b#c d";
  const std::string manifest =
      "quorvella-update-manifest-v1\nchannel=demo\npublished=100\nversion=2.0.0\n"
      "url=https://updates.example/v1/updates/demo/quorvella%202.0.0.tar.gz?a%20b#c%20d\n"
      "signature=" + s.offered.signature + "\n";
  s.feed["manifest_signature"] = quorvella_base::base64(t::sign(*keys_, manifest));
  auto got = judged(s);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(got.value().nothing_newer);
}

// The URL Standard's own examples of parsing without a base, as it serialises them.
TEST(SerialisedUrl, WritesAddressesBackAsTheUrlStandardDoes) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https:example.org", "https://example.org/"},
      {"https://////example.com///", "https://example.com///"},
      {"https://example.com/././foo", "https://example.com/foo"},
      {"hello:world", "hello:world"},
      {"file:///C|/demo", "file:///C:/demo"},
      {"file://loc%61lhost/", "file:///"},
      {"https://user:password@example.org/", "https://user:password@example.org/"},
      {"https://example.org/foo bar", "https://example.org/foo%20bar"},
      {"https://EXAMPLE.com/../x", "https://example.com/x"},
      {"https://ex ample.org/", std::nullopt},
      {"example", std::nullopt},
      {"https://example.com:demo", std::nullopt},
      {"http://[www.example.com]/", std::nullopt},
      {"https://example.org//", "https://example.org//"},
      {"https://example.com/[]?[]#[]", "https://example.com/[]?[]#[]"},
      {"https://example/%?%#%", "https://example/%?%#%"},
      {"https://example/%25?%25#%25", "https://example/%25?%25#%25"},
      // hosts
      {"https://EXAMPLE.COM/", "https://example.com/"},
      {"https://example%2Ecom/", "https://example.com/"},
      {"https://fa\xC3\x9F.example/", "https://xn--fa-hia.example/"},
      {"https://0x7F.1/", "https://127.0.0.1/"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"https://0/", "https://0.0.0.0/"},
      {"https://1.2.3.256/", std::nullopt},
      {"https://exa%23mple.org/", std::nullopt},
      // ports: a scheme's default goes, an empty one too, past 65535 fails
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"wss://example.com:443/", "wss://example.com/"},
      {"https://example.com:/", "https://example.com/"},
      {"https://example.com:65536/", std::nullopt},
      // paths: an empty one is "/", dot segments in any spelling go, backslashes separate
      {"https://example.com", "https://example.com/"},
      {"https://example.com/a/%2e%2E/b/%2e/c", "https://example.com/b/c"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/\"<>`{}^|", "https://example.com/%22%3C%3E%60%7B%7D%5E|"},
      {"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9"},
      {"https://example.com/%7e", "https://example.com/%7e"},
      // query and fragment sets; ' only in a special scheme's query
      {"https://example.com/?a b\"<>'`", "https://example.com/?a%20b%22%3C%3E%27`"},
      {"foo://example.com/?'", "foo://example.com/?'"},
      {"https://example.com/#a b\"<>`#", "https://example.com/#a%20b%22%3C%3E%60#"},
      // user info, tabs and newlines, surrounding spaces
      {"https://us er:p@ss@example.com/", "https://us%20er:p%40ss@example.com/"},
      {" \thttps://exa\nmple.com/\r ", "https://example.com/"},
      {"foo:/.//p", "foo:/.//p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorvella_core::update_feed::serialised_url(c.input), c.expected) << c.input;
  }
}

TEST_F(Judge, MinisignChecksTheKeyIdAndBothSignatures) {
  const std::string message = "some bytes";
  for (bool legacy : {false, true}) {
    const auto key = feed::minisign::parse_public_key(t::read_text(keys_->pub));
    const auto other = feed::minisign::parse_public_key(t::read_text(other_->pub));
    auto sig = feed::minisign::parse_signature(t::sign(*keys_, message, legacy));
    ASSERT_TRUE(key && other && sig);
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(feed::minisign::verify(*key, *sig, message));
    EXPECT_FALSE(feed::minisign::verify(*key, *sig, message + "!"));
    EXPECT_FALSE(feed::minisign::verify(*other, *sig, message));
    // The same key under another id.
    auto renamed = *key;
    renamed.id[0] ^= 1;
    EXPECT_FALSE(feed::minisign::verify(renamed, *sig, message));
    feed::minisign::Verifier pieces(*key, *sig);
    pieces.update(std::as_bytes(std::span(message.data(), 4)));
    pieces.update(std::as_bytes(std::span(message.data() + 4, message.size() - 4)));
    EXPECT_TRUE(pieces.finish());
  }
  EXPECT_FALSE(feed::minisign::parse_signature("untrusted comment: x\nRW==\n"));
  EXPECT_FALSE(feed::minisign::unbase64_canonical("QR=="));  // stray bits
}

TEST(SemVer, ReadsAndOrders) {
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1..3", "x.y", "1.2.3 ", "v1.2.3"}) {
    EXPECT_FALSE(feed::parse_version(bad)) << bad;
  }
  // In ascending order.
  const char* order[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+build", "1.0.1", "1.2.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = feed::parse_version(order[i]), b = feed::parse_version(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_LT(*a, *b) << order[i] << " < " << order[i + 1];
  }
}

}  // namespace
