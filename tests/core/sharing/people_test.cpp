// People search and a film's people: the query as sent, the fields the page gets, and the
// lists while offline.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/sharing/members.hpp"
#include "core/sharing/people.hpp"
#include "tests/core/sharing/sharing_fixture.hpp"

namespace {

namespace sharing = quorvella_core::sharing;
namespace json = boost::json;
using quorvella_server::Knob;
using quorvella_test::ann;
using quorvella_test::ben;

// Runs the people search and the list of a film's people against the fixture's test server, and
// compares the results as JSON text. Each search goes out through core(), and last_query() then
// reads the server's request log to see what was really sent. Prepared answers set with
// server->script() stand in for the server's own, which is how failing and malformed replies are
// made. In the offline test the order of calls matters, because a later failure falls back on the
// list an earlier success left behind.
class People : public quorvella_test::SharingTest {
 protected:
  // Reads the log to its end without stopping, so the newest matching request wins. If none
  // matches, the member still holds the previous call's value and that is returned.
  std::string last_query() {
    for (const auto& r : server->requests())
      if (r.path == "/v1/people") query = r.query;
    return query;
  }
  std::string shown(const std::vector<json::value>& list) { return json::serialize(json::array(list.begin(), list.end())); }
  std::string query;
};

TEST_F(People, TheSearchTextAsSent) {
  struct Case {
    std::string text;
    std::string query;
  };
  // The é is one character but two bytes in UTF-8. The expected query keeps it and 99 of the 149
  // letters, 100 characters in all; a cut at 100 bytes would keep only 98 letters.
  const std::string long_text = "é" + std::string(149, 'a');
  const std::vector<Case> cases{
      {"  ann lee-2 ", "q=ann%20lee%2D2"},
      {" \t ", "q="},
      {"a@b.c_d+e", "q=a%40b%2Ec%5Fd%2Be"},
      {long_text, "q=%C3%A9" + std::string(99, 'a')},
  };
  for (const Case& c : cases) {
    (void)run(sharing::people(core(), c.text));
    EXPECT_EQ(last_query(), c.query) << c.text;
  }
}

TEST_F(People, TheSearchGivesThreeFieldsAndNeverFails) {
  // The server finds only people one shares something with.
  server->add_film("prj_met", ann);
  server->add_member("prj_met", ben, "viewer");
  auto found = run(sharing::people(core(), "ben"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(shown(found), fmt::format(R"([{{"email":"ben@example.com","name":"Ben Okafor",)"
                                      R"("photo_url":"quorvella://localhost/people/{}/photo"}}])",
                                      ben));
  // Fields the server leaves out come back as null, so the page finds the same three keys on each
  // person.
  server->script("GET", "/v1/people", {Knob::json(200, R"({"people":[{"email":"x@y.z"}]})")});
  EXPECT_EQ(shown(run(sharing::people(core(), "x"))), R"([{"email":"x@y.z","name":null,"photo_url":null}])");
  for (const Knob& k : {Knob::json(503, "{}"), Knob::json(401, "{}"), Knob::json(403, R"({"error":"x"})"),
                        Knob::json(200, R"({"people":7})")}) {
    server->script("GET", "/v1/people", {k});
    EXPECT_TRUE(run(sharing::people(core(), "x")).empty()) << k.status;
  }
  EXPECT_TRUE(run(sharing::people(core(false), "x")).empty());
}

TEST_F(People, AFilmsPeopleAreRememberedForOffline) {
  const std::string id = account_film(nullptr);
  server->add_film(id, ann);
  auto listed = run(sharing::film_people(core(), id));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 1u);
  const json::value& me = listed.value()[0];
  EXPECT_EQ(me.at("user_id"), ann);
  EXPECT_EQ(me.at("role"), "owner");
  EXPECT_EQ(me.at("photo_url"), json::value("quorvella://localhost/people/" + std::string(ann) + "/photo"));
  const std::string path = fmt::format("/v1/projects/{}/people", id);
  server->script("GET", path, {Knob::json(500, "{}")});
  EXPECT_EQ(shown(run(sharing::film_people(core(), id)).value()), shown(listed.value()));
  *sharing::LAST.locked() = std::nullopt;
  // With the remembered lists cleared, the failing answer has nothing to fall back on; the result
  // is still a value, an empty list, and not an error.
  EXPECT_TRUE(run(sharing::film_people(core(), id)).value().empty());
  // An answer without "people" is an empty list, remembered as such.
  server->script("GET", path, {Knob::json(200, "{}"), Knob::json(503, "{}")});
  EXPECT_TRUE(run(sharing::film_people(core(), id)).value().empty());
  EXPECT_EQ(sharing::last(ann, "people:" + id), json::value(json::array{}));
  // A film only here: nobody, and nothing asked.
  const std::size_t before = server->requests().size();
  EXPECT_TRUE(run(sharing::film_people(core(), film("Here").id)).value().empty());
  EXPECT_EQ(server->requests().size(), before);
}

}  // namespace
