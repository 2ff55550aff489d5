// The films' media as members fetch them: each film's files kept with a server's folder across a
// restart, and the generation service's results kept in, and served from, the same store.

#include <string>

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"
#include "tests/server/send.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace server_blobs_view_test {
namespace {

using quorvella_server::Server;
using namespace std::chrono_literals;
namespace json = quorvella_base::json;

constexpr const char* owner_id = quorvella_test::film_owner_id;
constexpr const char* other_id = quorvella_test::film_other_id;

// Filled by both ask and fetch: ask sets the text and, where it parses, the body; fetch sets the
// text and the range.
struct Fetched {
  int status = 0;
  boost::json::value body;
  std::string text;
  std::string range;
};

struct FilmMedia : ::testing::Test {
  std::unique_ptr<Server> start(quorvella_server::Options o = {}) {
    return quorvella_test::start_film_server(std::move(o));
  }
  Fetched ask(Server& s, const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& user = owner_id) {
    // The raw text is kept beside the parsed body, so that a failed assertion can print what the
    // server said even when it isn't JSON.
    const std::string got = quorvella_test::send_as(rt, s, method, path, user, body);
    Fetched a;
    a.status = std::stoi(got.substr(0, got.find(' ')));
    a.text = got.substr(got.find(' ') + 1);
    if (auto doc = json::parse_strict(a.text)) a.body = doc.value();
    return a;
  }
  // A GET of a presigned address, over TLS as the engine sends it.
  Fetched fetch(Server& s, const std::string& url, const std::string& range = {}) {
    namespace http = quorvella_gen::http;
    http::Client client(rt.executor(),
                        http::Options{.connect_timeout = 10s, .timeout = 20s, .ca_file = s.ca_file().string()});
    http::Request r;
    r.method = "GET";
    r.url = url;
    // Without a range the header is left out altogether, and the server answers with the whole
    // file.
    if (!range.empty()) r.header("range", range);
    auto got = quorvella_test::await(rt.executor(), client.send(std::move(r)));
    Fetched a;
    // No answer leaves status 0, which then fails the caller's check of the status.
    if (!got) return a;
    a.status = got.value().status;
    a.text = got.value().body;
    if (auto h = got.value().header("content-range")) a.range = std::string(*h);
    return a;
  }
  static std::string text(const boost::json::value& v, const char* key) { return std::string(v.at(key).as_string()); }

  quorvella_core::runtime::Runtime rt{2};
};

TEST_F(FilmMedia, EachFilmsFilesOutliveARestartOfAServerWithAFolder) {
  quorvella_test::TempDir dir;
  quorvella_server::Options kept;
  kept.folder = dir.path() / "server";
  const std::string picture(70'000, 'p');
  const std::string document = "%PDF-1.7 the script";
  std::string hash;
  {
    auto s = start(kept);
    ASSERT_TRUE(s);
    hash = s->put_blob(picture);
    // The same hash stands for the file and for its content: the picture is its own original. The
    // document below is filed by its path in the film instead.
    s->add_media("prj_a", hash, "o", hash, "image/png");
    s->add_media_file("prj_a", "docs/script.pdf", s->put_blob(document), "application/pdf");
  }
  auto s = start(kept);
  ASSERT_TRUE(s);
  // Three ways to ask in one request: by hash and size, by path, and for a size that was never
  // added. The answers come in the order asked, and the absent one is marked "missing" in its
  // place without failing the other two.
  auto viewed = ask(*s, "POST", "/v1/blobs/view-urls",
                    "{\"items\":[{\"hash\":\"" + hash +
                        "\",\"size\":\"o\"},{\"rel\":\"docs/script.pdf\"},"
                        "{\"hash\":\"" +
                        hash + "\",\"size\":\"512\"}],\"project\":\"prj_a\"}");
  ASSERT_EQ(viewed.status, 200) << viewed.text;
  const auto& items = viewed.body.at("items").as_array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(text(items[0], "mime"), "image/png");
  // to_number takes either of the integer kinds Boost.JSON may parse a number into, where
  // as_uint64 would throw on a signed one.
  EXPECT_EQ(items[0].at("bytes").to_number<std::uint64_t>(), picture.size());
  EXPECT_EQ(text(items[1], "blob"), quorvella_base::blake3_hex(document));
  EXPECT_TRUE(items[2].at("missing").as_bool());

  auto whole = fetch(*s, text(items[0], "url"));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.text, picture);
  // Both ends of a range count, so 0-3 is four bytes, "%PDF". The answer's range also carries the
  // full length: "bytes 0-3/19".
  auto part = fetch(*s, text(items[1], "url"), "bytes=0-3");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.text, "%PDF");
  EXPECT_EQ(part.range, "bytes 0-3/" + std::to_string(document.size()));
}

TEST_F(FilmMedia, AGenerationsResultsAreTheFilmsOriginalsAndComeFromTheStore) {
  auto s = start();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->finish("press-1", {{"x", "image/png"}}));  // never pressed
  // Held, so that only `finish` makes it done.
  s->hold("press-1", true);
  const std::string press =
      R"({"intent_id":"press-1","project_id":"prj_a","scene_id":"scn_1","origin":"user","settings":)"
      R"({"prompt":"p","model_id":"m","aspect":"1:1","count":2,"references":[]}})";
  ASSERT_EQ(ask(*s, "POST", "/v1/generations", press).status, 202);
  auto running = ask(*s, "GET", "/v1/generations/press-1");
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(text(running.body, "status"), "running");

  // The two results differ in letter and length, so a swap shows in the hashes and in the bytes
  // fetched.
  const std::string first(5'000, 'a');
  const std::string second(9'000, 'b');
  // Finishing returns the hashes in the order the files were given, and the results of the press
  // keep that order, so index i means the same file in all three places.
  auto hashes = s->finish("press-1", {{first, "image/png"}, {second, "image/png"}});
  ASSERT_TRUE(hashes);
  EXPECT_EQ(*hashes, (std::vector<std::string>{quorvella_base::blake3_hex(first), quorvella_base::blake3_hex(second)}));

  auto done = ask(*s, "GET", "/v1/generations/press-1");
  ASSERT_EQ(done.status, 200) << done.text;
  EXPECT_EQ(text(done.body, "status"), "done");
  const auto& results = done.body.at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text(results[i], "hash"), (*hashes)[i]);
    EXPECT_EQ(text(results[i], "mime"), "image/png");
    // The address names the content by its hash, with the signing in the query.
    const std::string url = text(results[i], "url");
    EXPECT_TRUE(url.starts_with(s->base() + "/o/" + (*hashes)[i] + "?")) << url;
    auto got = fetch(*s, url);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.text, i == 0 ? first : second);
    // An altered address is refused like any other of the store's.
    EXPECT_EQ(fetch(*s, url.substr(0, url.size() - 1) + (url.back() == '0' ? "1" : "0")).status, 403);
  }
  // Every member brings them as the film's originals.
  auto viewed = ask(*s, "POST", "/v1/blobs/view-urls",
                    "{\"items\":[{\"hash\":\"" + (*hashes)[1] + "\",\"size\":\"o\"}],\"project\":\"prj_a\"}");
  ASSERT_EQ(viewed.status, 200);
  // Takes the second result through the film's media rather than through the press, and must get
  // the same bytes.
  EXPECT_EQ(fetch(*s, text(viewed.body.at("items").as_array().at(0), "url")).text, second);
  // Someone outside the film gets no address.
  EXPECT_EQ(ask(*s, "GET", "/v1/generations/press-1", {}, other_id).status, 403);
}

}  // namespace
}  // namespace server_blobs_view_test
