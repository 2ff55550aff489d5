// The local server's routing routes as a client sees them: the document, each account's own
// choice (kept in the server's file across a restart) and the studio's refusals.

#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/runtime/runtime.hpp"
#include "server/server.hpp"
#include "tests/server/send.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace bjson = boost::json;
using quorvella_server::Server;
using namespace std::chrono_literals;

// Requests go out as "u1" unless a test names someone else. No account is set up beforehand:
// send_as() asks the server for the user's token, and that is how the server first meets them.
struct Routes : ::testing::Test {
  std::unique_ptr<Server> start(quorvella_server::Options o = {}) {
    auto s = Server::start(std::move(o));
    if (!s) ADD_FAILURE() << s.error();
    return s ? std::move(s.value()) : nullptr;
  }

  // "{status} {body}".
  std::string send(Server& s, const std::string& method, const std::string& path, const std::string& body = {},
                   const std::string& user = "u1") {
    return quorvella_test::send_as(rt, s, method, path, user, body);
  }
  // The document's member at a path of keys, written as JSON.
  static std::string at(const std::string& answer, std::initializer_list<const char*> keys) {
    // Cutting at the first space drops the status, so a test that looks only at a member of the
    // document doesn't check which status came with it.
    auto v = quorvella_base::json::parse_strict(answer.substr(answer.find(' ') + 1));
    if (!v) return "unreadable";
    // The pointer walks inside v's tree without copying, so it is valid only while v lives.
    const bjson::value* x = &v.value();
    for (const char* k : keys) {
      // A step into something that isn't an object gives "missing" instead of throwing, the same
      // as an absent key.
      const bjson::object* o = x->if_object();
      x = o ? o->if_contains(k) : nullptr;
      if (x == nullptr) return "missing";
    }
    // The value is written back as JSON, so a string keeps its quotes: the expected text is "best"
    // with the quotes included.
    return quorvella_base::json::write(*x);
  }

  quorvella_core::runtime::Runtime rt{2};
};

TEST_F(Routes, TheChoiceIsEachAccountsAndOutlivesARestart) {
  quorvella_test::TempDir dir;
  quorvella_server::Options o;
  o.folder = dir / "server";
  {
    auto s = start(o);
    ASSERT_TRUE(s);
    // This request makes u1 the first account the server meets, and so the studio's owner, which
    // the change to the studio's pins below depends on.
    const std::string first = send(*s, "GET", "/v1/routing");
    EXPECT_EQ(at(first, {"settings", "mine"}), R"("best")");
    EXPECT_EQ(at(first, {"table"}), R"({"routes":[],"policy":{"providers":{"fal":true,"magnific":false},"pins":{},"choice":"best"}})");
    EXPECT_EQ(at(send(*s, "POST", "/v1/routing/mine", R"({"choice":"fal"})"), {"settings", "mine"}), R"("fal")");
    // u1 has just chosen "fal", but u2 still gets the default, so the choice belongs to the
    // account and not to the server.
    EXPECT_EQ(at(send(*s, "GET", "/v1/routing", {}, "u2"), {"settings", "mine"}), R"("best")");
    EXPECT_EQ(at(send(*s, "POST", "/v1/routing/studio", R"({"pins":{"m1":"fal"}})"), {"settings", "studio", "pins"}),
              R"({"m1":"fal"})");
  }
  auto s = start(o);
  ASSERT_TRUE(s);
  const std::string again = send(*s, "GET", "/v1/routing");
  EXPECT_EQ(at(again, {"settings", "mine"}), R"("fal")");
  // The table's policy carries the caller's own choice next to the studio's pins, so both have to
  // come back from the file.
  EXPECT_EQ(at(again, {"table", "policy", "choice"}), R"("fal")");
  EXPECT_EQ(at(again, {"table", "policy", "pins"}), R"({"m1":"fal"})");
}

TEST_F(Routes, RefusalsCarryTheirCodesAndChangeNothing) {
  auto s = start();
  ASSERT_TRUE(s);
  // Only magnific is listed for m2, and magnific is off at the start, so pinning m2 to it below is
  // refused with not_on.
  s->routing_routes(R"([{"model":"m2","provider":"magnific"}])");
  struct Case {
    const char* path;
    const char* body;
    const char* answer;
  };
  // A value or shape the route doesn't take gets 400, as "Best" does for its capital. A
  // well-formed change that clashes with the current policy gets 409 and a code for the clash. The
  // last case turns magnific on while turning fal off, so it isn't refused as last_provider but
  // because of the model pinned to fal.
  const Case cases[] = {
      {"/v1/routing/mine", R"({"choice":"Best"})", R"(400 {"error":"bad_request"})"},
      {"/v1/routing/mine", "[]", R"(400 {"error":"bad_request"})"},
      {"/v1/routing/mine", R"({"choice":"magnific"})", R"(409 {"error":"not_on"})"},
      {"/v1/routing/studio", R"({"providers":{"fal":false}})", R"(409 {"error":"last_provider"})"},
      {"/v1/routing/studio", R"({"providers":{"fal":"no"}})", R"(400 {"error":"bad_request"})"},
      {"/v1/routing/studio", R"({"colour":"red"})", R"(400 {"error":"bad_request"})"},
      {"/v1/routing/studio", R"({"pins":{"m2":"magnific"}})", R"(409 {"error":"not_on"})"},
      {"/v1/routing/studio", R"({"choice":"magnific"})", R"(409 {"error":"not_on"})"},
      {"/v1/routing/studio", R"({"pins":{"m1":"fal"},"providers":{"magnific":true,"fal":false}})",
       R"(409 {"error":"only_maker","label":"fal"})"},
  };
  // The whole document is compared before and after the refusals, so a patch that was refused but
  // partly applied would show.
  const std::string before = send(*s, "GET", "/v1/routing");
  for (const Case& c : cases) EXPECT_EQ(send(*s, "POST", c.path, c.body), c.answer) << c.body;
  EXPECT_EQ(send(*s, "GET", "/v1/routing"), before);

  // Once the studio chooses for everyone, nobody's own choice is taken; switching its company
  // off asks for the other one first.
  EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", R"({"providers":{"magnific":true},"choice":"magnific"})").substr(0, 3), "200");
  EXPECT_EQ(send(*s, "POST", "/v1/routing/mine", R"({"choice":"fal"})"), R"(403 {"error":"studio_chooses"})");
  EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", R"({"providers":{"magnific":false}})"), R"(409 {"error":"pick_another"})");
  // The two GETs are the ones around the loop; the POSTs are counted apart.
  EXPECT_EQ(s->count("GET", "/v1/routing"), 2u);
}

TEST_F(Routes, OnlyTheStudiosOwnersChangeItsPolicy) {
  quorvella_test::TempDir dir;
  quorvella_server::Options o;
  o.folder = dir / "server";
  const char* patch = R"({"pins":{"m1":"fal"}})";
  {
    auto s = start(o);
    ASSERT_TRUE(s);
    (void)s->token_for("u1");  // the first account the server meets
    const std::string before = send(*s, "GET", "/v1/routing", {}, "u2");
    // A policy any account may read is still closed to u2, and the next line checks that the
    // refused patch left no trace.
    EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", patch, "u2"), R"(403 {"error":"not_owner"})");
    EXPECT_EQ(send(*s, "GET", "/v1/routing", {}, "u2"), before);
    EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", patch).substr(0, 3), "200");
  }
  // The first stays the owner after a restart, until others are named.
  auto s = start(o);
  ASSERT_TRUE(s);
  // Nobody has asked for u1 since the restart, so u2 is the first account this run hears from. The
  // refusal therefore has to come from the owner kept in the file.
  EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", patch, "u2"), R"(403 {"error":"not_owner"})");
  // Naming owners replaces the first account instead of adding to it: u2 may now change the
  // policy, and u1 is refused.
  s->studio_owners({"u2"});
  EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", patch, "u2").substr(0, 3), "200");
  EXPECT_EQ(send(*s, "POST", "/v1/routing/studio", patch), R"(403 {"error":"not_owner"})");
}

}  // namespace
