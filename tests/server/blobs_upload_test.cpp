// The local server's saving routes as the media engine meets them: addresses for new saves and
// for saves under way, the presigned PUTs and their knobs, the commit's checks, the check before
// evicting, and saves kept in the server's folder across a restart.

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "server/blobs.hpp"
#include "server/server.hpp"
#include "tests/server/send.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using quorvella_server::PutKnob;
using quorvella_server::Server;
using namespace std::chrono_literals;
namespace json = quorvella_base::json;

constexpr const char* owner_id = quorvella_test::film_owner_id;
constexpr const char* other_id = quorvella_test::film_other_id;
// 8 x 1,048,576 = 8,388,608 bytes. The tests count parts with it, and the server must cut at the
// same size: below, a part one byte longer is answered 400.
constexpr std::size_t part_bytes = 8u << 20;

// What a post or a put came back with: post fills the status and the body, put the status and the
// etag. When put gets no answer at all, answered stays false and the status stays 0.
struct Saved {
  int status = 0;
  boost::json::value body;
  std::string etag;
  bool answered = false;
};

struct SaveRoutes : ::testing::Test {
  std::unique_ptr<Server> start(quorvella_server::Options o = {}) {
    return quorvella_test::start_film_server(std::move(o));
  }
  // send_as gives the status and the body in one string, parted by the first space. A body that
  // isn't strict JSON leaves the value null, so a later look into it throws and fails the test.
  Saved post(Server& s, const std::string& path, const std::string& body, const std::string& user = owner_id) {
    const std::string got = quorvella_test::send_as(rt, s, "POST", path, user, body);
    Saved a;
    a.status = std::stoi(got.substr(0, got.find(' ')));
    auto doc = json::parse_strict(got.substr(got.find(' ') + 1));
    if (doc) a.body = doc.value();
    a.answered = true;
    return a;
  }
  // No user goes with the request: the presigned address alone has to let it in. A timeout is not
  // an error here but an answer with answered false, which the hanging knob's test counts on.
  Saved put(Server& s, const std::string& url, std::string body, std::chrono::milliseconds limit = 20s) {
    namespace http = quorvella_gen::http;
    http::Client client(rt.executor(),
                        http::Options{.connect_timeout = 10s, .timeout = limit, .ca_file = s.ca_file().string()});
    http::Request r;
    r.method = "PUT";
    r.url = url;
    r.body = std::move(body);
    auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
    Saved a;
    if (!got) return a;
    a.answered = true;
    a.status = got.value().status;
    // Without the header the etag stays empty, so "no tag" can be told from a tag with quotes
    // around it.
    if (auto tag = got.value().header("etag")) a.etag = std::string(*tag);
    return a;
  }
  // The extra text lands inside the object, right after the mime, so it has to begin with its own
  // comma.
  static std::string item(std::size_t bytes, const std::string& hash, const std::string& extra = {}) {
    return "{\"bytes\":" + std::to_string(bytes) + ",\"hash\":\"" + hash + "\",\"mime\":\"image/png\"" + extra + "}";
  }
  static std::string items(const std::string& list) { return "{\"items\":[" + list + "],\"project\":\"prj_a\"}"; }
  // The reference points into the answer's own body. It may be used within one expression on a
  // temporary, but a reference kept longer needs the answer held in a variable. A body without
  // items throws.
  static const boost::json::object& first(const Saved& a) { return a.body.at("items").as_array().at(0).as_object(); }
  static std::string text(const boost::json::object& o, const char* key) { return std::string(o.at(key).as_string()); }
  // The parts are written in the order given, not sorted by number, because the server joins them
  // in that order and a test swaps them on purpose. A save made with one PUT commits with an empty
  // list.
  static std::string commit_body(const std::string& save, const std::vector<std::pair<int, std::string>>& parts) {
    boost::json::array list;
    for (const auto& [n, tag] : parts) list.push_back(boost::json::object{{"etag", tag}, {"n", n}});
    return json::write(boost::json::object{{"parts", std::move(list)}, {"save", save}});
  }

  // Being a fixture member, it is destroyed after the servers, which are locals of the test
  // bodies.
  quorvella_core::runtime::Runtime rt{2};
};

TEST_F(SaveRoutes, OnePutSavesAFileTheFilmThenHasAndShows) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string bytes = "picture bytes";
  const std::string hash = quorvella_base::blake3_hex(bytes);
  auto asked = post(*s, "/v1/blobs/upload-urls", items(item(bytes.size(), hash)));
  ASSERT_EQ(asked.status, 200);
  const std::string save = text(first(asked), "save");
  const std::string url = text(first(asked), "url");
  EXPECT_TRUE(url.starts_with(s->base() + "/o/up/"));

  // An address altered or reused for another part is refused.
  EXPECT_EQ(put(*s, url + "x", bytes).status, 403);
  auto sent = put(*s, url, bytes);
  EXPECT_EQ(sent.status, 200);
  // The tag is the BLAKE3 hash of the bytes received, in quotes. A commit of several parts hands
  // such tags back.
  EXPECT_EQ(sent.etag, "\"" + hash + "\"");
  // Asked again, the same save answers one fresh address.
  auto again = post(*s, "/v1/blobs/upload-urls", "{\"save\":\"" + save + "\"}");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(text(again.body.as_object(), "save"), save);
  EXPECT_TRUE(again.body.as_object().at("url").is_string());

  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {})).status, 200);
  // The key is the hash, a bar and the size name. An item sent without "of" is its own original,
  // so key and content name the same hash.
  EXPECT_EQ(s->blobs().held("prj_a", hash + "|o"), hash);
  // What the film holds: "have", in the check, and for the film's people to fetch.
  EXPECT_TRUE(first(post(*s, "/v1/blobs/upload-urls", items(item(bytes.size(), hash)))).at("have").as_bool());
  // The film doesn't hold "ffff", so the answer shows that hashes it lacks are left out rather
  // than marked.
  auto checked = post(*s, "/v1/blobs/check",
                      json::write(boost::json::object{{"hashes", boost::json::array{boost::json::string(hash), "ffff"}},
                                                      {"project", "prj_a"}}));
  EXPECT_EQ(json::write(checked.body), "{\"have\":[\"" + hash + "\"]}");
  auto viewed =
      post(*s, "/v1/blobs/view-urls", "{\"items\":[{\"hash\":\"" + hash + "\",\"size\":\"o\"}],\"project\":\"prj_a\"}");
  EXPECT_EQ(text(first(viewed), "blob"), hash);
  // Another film holds nothing of it.
  s->add_film("prj_b", owner_id);
  EXPECT_EQ(json::write(post(*s, "/v1/blobs/check", "{\"hashes\":[\"" + hash + "\"],\"project\":\"prj_b\"}").body),
            "{\"have\":[]}");
}

// Covers a file too long for one PUT: three parts are sent, then committed with a wrong tag, in a
// wrong order, and at last as they should be.
TEST_F(SaveRoutes, PartsAreJoinedInTheOrderListedAndTheirTagsChecked) {
  auto s = start();
  ASSERT_TRUE(s);
  // 2 x 8,388,608 + 1 = 16,777,217 bytes, one more than a single PUT takes. That makes two full
  // parts and a third of one byte.
  std::string bytes(2 * part_bytes + 1, 'x');
  // The letters set every 4,093 bytes make the parts differ. With 'x' throughout, parts 1 and 2
  // would be equal, and swapping them would give the same file and go unseen.
  for (std::size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>('a' + i % 26);
  const std::string hash = quorvella_base::blake3_hex(bytes);
  // Says that this file is the 2048 size of another one. It is therefore held under that other
  // hash and "2048", while the content keeps its own hash.
  const std::string of = ",\"of\":{\"hash\":\"" + std::string(64, 'c') + "\",\"size\":\"2048\"}";
  // One whole upload: asks for the addresses, sends each part to its own, and gives back the save
  // with the tags in the order the server listed the parts.
  auto save_parts = [&] {
    auto asked = post(*s, "/v1/blobs/upload-urls", items(item(bytes.size(), hash, of)));
    const auto& parts = first(asked).at("parts").as_array();
    EXPECT_EQ(parts.size(), 3u);
    std::vector<std::pair<int, std::string>> tags;
    for (const auto& p : parts) {
      const int n = static_cast<int>(p.at("n").as_int64());
      // Parts are numbered from 1, so part 3 starts at 2 x 8,388,608 = 16,777,216, and substr
      // stops at the file's end with the one byte left.
      auto sent = put(*s, std::string(p.at("url").as_string()), bytes.substr((n - 1) * part_bytes, part_bytes));
      EXPECT_EQ(sent.status, 200);
      tags.emplace_back(n, sent.etag);
    }
    return std::pair{text(first(asked), "save"), tags};
  };
  auto [save, tags] = save_parts();
  // A resume lists the parts asked only.
  auto resumed = post(*s, "/v1/blobs/upload-urls", "{\"parts\":[3],\"save\":\"" + save + "\"}");
  ASSERT_EQ(resumed.body.at("parts").as_array().size(), 1u);
  EXPECT_EQ(resumed.body.at("parts").as_array()[0].at("n").as_int64(), 3);

  // Part 2 was sent, but under another tag than the one named here, so the commit is refused
  // before the whole file's hash matters.
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {tags[0], {2, "\"nope\""}, tags[2]})).status, 400);
  // Each tag is right for its number, but in the order 2, 1, 3 the joined bytes no longer have the
  // hash declared when the save was asked for.
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {tags[1], tags[0], tags[2]})).status, 422);
  EXPECT_EQ(s->blobs().held("prj_a", std::string(64, 'c') + "|2048"), std::nullopt);

  // All parts are sent again, so the good commit doesn't depend on what the two refused ones left
  // behind.
  auto [second, tags2] = save_parts();
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(second, tags2)).status, 200);
  EXPECT_EQ(s->blobs().held("prj_a", std::string(64, 'c') + "|2048"), hash);
}

TEST_F(SaveRoutes, ViewersAndStrangersAreRefusedAndTheKnobsAnswer) {
  auto s = start();
  ASSERT_TRUE(s);
  // This address belongs to other_id: as a viewer they are refused an upload, and the role change
  // further down lets the very same request through.
  ASSERT_EQ(post(*s, "/v1/projects/prj_a/members", R"({"email":"ben@example.com","role":"viewer"})").status, 200);
  const std::string hash = quorvella_base::blake3_hex("b");
  EXPECT_EQ(post(*s, "/v1/blobs/upload-urls", items(item(1, hash)), other_id).status, 403);
  EXPECT_EQ(post(*s, "/v1/blobs/upload-urls", items(item(1, hash)), "someone-else").status, 403);
  EXPECT_EQ(post(*s, "/v1/blobs/check", "{\"hashes\":[],\"project\":\"prj_a\"}", "someone-else").status, 403);
  // Under an id no film has, nobody saves, checks or reads.
  const std::string unknown = "{\"items\":[" + item(1, hash) + "],\"project\":\"prj_x\"}";
  EXPECT_EQ(post(*s, "/v1/blobs/upload-urls", unknown).status, 403);
  // The list is empty, so the film id is the one thing left to refuse.
  EXPECT_EQ(post(*s, "/v1/blobs/check", "{\"hashes\":[],\"project\":\"prj_x\"}").status, 403);
  EXPECT_EQ(post(*s, "/v1/blobs/view-urls", "{\"items\":[{\"rel\":\"a\"}],\"project\":\"prj_x\"}").status, 403);
  ASSERT_EQ(post(*s, "/v1/projects/prj_a/members/role", R"({"email":"ben@example.com","role":"editor"})").status, 200);
  EXPECT_EQ(post(*s, "/v1/blobs/upload-urls", items(item(1, hash)), other_id).status, 200);

  // Makes the server put a reason under "later" for this file. The knobs below use another hash so
  // the two can't mix.
  s->blobs().later("prj_a", hash, "original first");
  EXPECT_EQ(text(first(post(*s, "/v1/blobs/upload-urls", items(item(1, hash)))), "later"), "original first");

  const std::string other = quorvella_base::blake3_hex("c");
  // Six answers for this file's PUTs, used up in order, one for each request. Status 0 keeps the
  // usual 200, so the fourth merely drops the tag; the fifth puts a control character into it, and
  // the last one hangs.
  s->blobs().put_knobs("prj_a", other + "|o",
                       {{std::nullopt, 400},
                        {std::nullopt, 403},
                        {std::nullopt, 500},
                        {std::nullopt, 0, PutKnob::Tag::none},
                        {std::nullopt, 204, PutKnob::Tag::control},
                        {std::nullopt, 0, PutKnob::Tag::blake3, true}});
  // The commit is answered 202 once, then goes through: the two commits at the end of this test
  // get 202 and 200.
  s->blobs().pending("prj_a", other + "|o", 1);
  auto asked = post(*s, "/v1/blobs/upload-urls", items(item(1, other)));
  const std::string url = text(first(asked), "url");
  EXPECT_EQ(put(*s, url, "c").status, 400);
  EXPECT_EQ(put(*s, url, "c").status, 403);
  EXPECT_EQ(put(*s, url, "c").status, 500);
  auto untagged = put(*s, url, "c");
  EXPECT_EQ(untagged.status, 200);
  EXPECT_EQ(untagged.etag, "");
  auto control = put(*s, url, "c");
  EXPECT_EQ(control.status, 204);
  EXPECT_NE(control.etag.find('\x01'), std::string::npos);
  // The hang, given time to be read: on a loaded machine its TLS handshake alone can outlast a
  // fraction of a second, and an unread request leaves the hang to the next one.
  EXPECT_FALSE(put(*s, url, "c", 2s).answered);
  const auto seen = s->requests();
  // 400, 403, 500, untagged, control and hang make six. With five, the hang would still be waiting
  // and would swallow the next PUT, so the test stops here with a clear message.
  ASSERT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "PUT"; }), 6)
      << "the hanging request was never read";
  // The knobs are used up, so this PUT is stored as usual and the commit has bytes to work with.
  EXPECT_EQ(put(*s, url, "c").status, 200);
  const std::string save = text(first(asked), "save");
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {})).status, 202);
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {})).status, 200);
}

TEST_F(SaveRoutes, ASaveUnderWayOutlivesARestart) {
  quorvella_test::TempDir dir;
  // 8,388,618 bytes: longer than a part, yet short enough for a single PUT.
  std::string bytes(part_bytes + 10, 'q');
  const std::string hash = quorvella_base::blake3_hex(bytes);
  // Kept outside the inner block: the save's id is what a client would still know after the server
  // has gone. The block's end stops the first server before the second opens the same folder.
  std::string save;
  {
    quorvella_server::Options kept;
    kept.folder = dir.path() / "server";
    auto s = start(kept);
    ASSERT_TRUE(s);
    auto asked = post(*s, "/v1/blobs/upload-urls", items(item(bytes.size(), hash)));
    save = text(first(asked), "save");
    ASSERT_TRUE(first(asked).contains("url"));  // up to 16 MiB goes in one PUT
    auto sent = put(*s, text(first(asked), "url"), bytes);
    ASSERT_EQ(sent.status, 200);
  }
  quorvella_server::Options kept;
  kept.folder = dir.path() / "server";
  auto s = start(kept);
  ASSERT_TRUE(s);
  // Nothing is sent again, so the commit can succeed only with the save and the bytes read back
  // from the folder.
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {})).status, 200);
  EXPECT_EQ(s->blobs().held("prj_a", hash + "|o"), hash);
}

TEST_F(SaveRoutes, ABlobTheDiskRefusesIsNotCommittedAndTheSameCommitWorksLater) {
  quorvella_test::TempDir dir;
  quorvella_server::Options kept;
  kept.folder = dir.path() / "server";
  auto s = start(kept);
  ASSERT_TRUE(s);
  const std::string bytes = "picture bytes";
  const std::string hash = quorvella_base::blake3_hex(bytes);
  auto asked = post(*s, "/v1/blobs/upload-urls", items(item(bytes.size(), hash)));
  const std::string save = text(first(asked), "save");
  ASSERT_EQ(put(*s, text(first(asked), "url"), bytes).status, 200);

  // A folder where the blob is written first: the write fails, as on a full disk.
  const auto in_the_way = dir.path() / "server" / "blobs" / ("." + hash + ".tmp");
  // The blob is first written under this dotted name. A directory already standing there can't be
  // opened as a file for writing, whoever runs the test.
  std::filesystem::create_directories(in_the_way);
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {})).status, 500);
  EXPECT_EQ(s->blobs().held("prj_a", hash + "|o"), std::nullopt);
  // Asks anew for the same file: after the failed write the film must not claim to have it, or a
  // client would skip its upload.
  EXPECT_FALSE(first(post(*s, "/v1/blobs/upload-urls", items(item(bytes.size(), hash)))).contains("have"));

  std::filesystem::remove_all(in_the_way);
  // The same save id and no second PUT: a commit that failed with 500 has to leave the save and
  // its bytes in place.
  EXPECT_EQ(post(*s, "/v1/blobs/commit", commit_body(save, {})).status, 200);
  EXPECT_EQ(s->blobs().held("prj_a", hash + "|o"), hash);
}

}  // namespace

TEST_F(SaveRoutes, SavesPastTheStoresLimitsAreRefusedAtOnceAndNothingIsKept) {
  auto s = start();
  ASSERT_TRUE(s);
  const std::string hash = quorvella_base::blake3_hex("big");
  // 10,000 x 8,388,608 = 83,886,080,000 bytes, too many for 32 bits, hence the ull.
  const std::uint64_t most = 10'000ull * part_bytes;
  // A request listing one file n times. The repeated hash doesn't matter, as these requests are
  // refused for their count or their sum.
  auto many = [&](std::size_t n, std::uint64_t bytes) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + item(bytes, hash);
    return items(list);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // 2^46 bytes would be 8,388,608 parts. At 2^64 - 1, rounding up by adding 8,388,607 would wrap
  // round to 8,388,606, which divides to 0 parts and would slip under a limit. The 101 files are
  // one byte each, so their number alone refuses them. The last case has 6,000 parts a file, but
  // 12,000 in the request.
  const std::vector<Case> cases{
      {"2^46 bytes", items("{\"bytes\":70368744177664,\"hash\":\"ab\"}"), 413},
      {"2^64 - 1 bytes", items("{\"bytes\":18446744073709551615,\"hash\":\"ab\"}"), 413},
      {"one byte past 10,000 parts", items(item(most + 1, hash)), 413},
      {"101 files", many(101, 1), 413},
      {"two files of 6,000 parts", many(2, 6'000ull * part_bytes), 413},
  };
  for (const Case& c : cases) {
    auto asked = post(*s, "/v1/blobs/upload-urls", c.body);
    EXPECT_EQ(asked.status, c.status) << c.name;
    EXPECT_EQ(json::write(asked.body.at("error")), "\"too_large\"") << c.name;
  }
  // The refusal comes before any save is made, so large requests leave nothing behind in the
  // server.
  EXPECT_EQ(s->blobs().saves(), 0u);

  // At the limit: 10,000 addresses, each part no longer than a part.
  auto asked = post(*s, "/v1/blobs/upload-urls", items(item(most, hash)));
  ASSERT_EQ(asked.status, 200);
  const auto& parts = first(asked).at("parts").as_array();
  ASSERT_EQ(parts.size(), 10'000u);
  // One byte over is refused without spoiling the address: the next PUT goes to the same one and
  // is taken. Its bytes don't match the file's hash, which comes into play at the commit.
  EXPECT_EQ(put(*s, std::string(parts[0].at("url").as_string()), std::string(part_bytes + 1, 'x')).status, 400);
  EXPECT_EQ(put(*s, std::string(parts[0].at("url").as_string()), std::string(part_bytes, 'x')).status, 200);
  // Asking again with a list that repeats itself answers each part once.
  std::string repeated = "[";
  for (int i = 0; i < 50'000; ++i) repeated += (i ? ",1" : "1");
  auto again = post(*s, "/v1/blobs/upload-urls", "{\"parts\":" + repeated + "],\"save\":\"" + text(first(asked), "save") + "\"}");
  EXPECT_EQ(again.body.at("parts").as_array().size(), 1u);
}

TEST_F(SaveRoutes, ExpiredAddressesAreDroppedSoTheirCountStaysBounded) {
  // Shared with the clock function, which the server keeps and may call from its own threads while
  // the test moves the time on; hence a shared pointer to an atomic.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  quorvella_server::Options o;
  o.clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); };
  auto s = start(std::move(o));
  ASSERT_TRUE(s);
  const std::string blob = s->put_blob("bytes");
  s->add_media("prj_a", blob, "o", blob);
  for (int round = 0; round < 10; ++round) {
    // Asks the store directly instead of over HTTP, which keeps 10,000 addresses quick to make.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(s->blobs().view(owner_id, "prj_a", blob + "|o"));
    *now += 1000;  // past every address handed out so far
  }
  // 10 rounds of 1,000 make 10,000 addresses if none is dropped. The bound leaves room for the
  // latest round and for some expired ones not yet cleared.
  EXPECT_LT(s->blobs().addresses_kept(), 3000u);
  // A fresh address still answers.
  auto fresh = s->blobs().view(owner_id, "prj_a", blob + "|o");
  namespace http = quorvella_gen::http;
  // The clock now stands at 1,800,000,000 + 10 x 1,000 = 1,800,010,000 and isn't moved between
  // making this address and fetching it.
  http::Client client(rt.executor(), http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = s->ca_file().string()});
  http::Request r;
  r.url = std::string(fresh->at("url").as_string());
  auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().status, 200);
}
