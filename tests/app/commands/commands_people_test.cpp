// The members, people and workspace commands through the dispatcher against the local API server:
// one table of the server's outcomes for a list, a change and a film's people, what the reads fall
// back on, the arguments refused before anything is sent, the search's query as it reaches the
// server, and a workspace made and shown at home.

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/app/commands/cloud_fixture.hpp"

namespace {

namespace json = boost::json;
using quorvella_server::Knob;
using quorvella_test::Got;

// Drives the commands through call() and judges an answer by its text or JSON, by the requests the
// server recorded and by the events announced. got() squeezes an answer to a short label, so one
// table can hold lists, objects and refusals alike, and sent() gives a request count to compare
// before and after. Outcomes are staged by swapping core.sync, putting headers in token or
// scripting a 500 on a path. Reading events() also empties it, so a test drops the old ones before
// the call whose events it checks.
class PeopleCommands : public quorvella_test::Cloud {
 protected:
  // A members answer as "members:N", a list as "list:N", else the text or the sentence.
  static std::string got(const Got& g) {
    // Refusals leave first, so value() is asked only of an answer that succeeded.
    if (!g.ok) return g.text;
    const json::value v = g.value();
    if (v.is_array()) return fmt::format("list:{}", v.as_array().size());
    // An object without "members" and a plain scalar both give nullptr here and come back as raw
    // text, so an unexpected shape is readable in the failed comparison.
    if (const auto* members = v.is_object() ? v.as_object().if_contains("members") : nullptr)
      return fmt::format("members:{}", members->as_array().size());
    return g.text;
  }
  std::size_t sent() const { return server->requests().size(); }
};

TEST_F(PeopleCommands, EveryOutcomeOfTheServerForAListAChangeAndAFilmsPeople) {
  const char* later = "Offline. Change it when you're back online.";
  struct Case {
    const char* name;
    const char* list;
    const char* change;
    const char* people;
  };
  // The "200" row goes from one member to two because a successful invite answers with the new
  // list. film_people answers an empty list even where project_members refuses, so its column
  // holds no sentence.
  const std::vector<Case> cases{
      {"local film", "This film is only on this computer", "This film is only on this computer", "list:0"},
      {"signed out", "Sign in to share", "Sign in to share", "list:0"},
      {"200", "members:1", "members:2", "list:2"},
      {"500", "Offline", later, "list:0"},
      {"closed port", "Offline", later, "list:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    // A film of its own for each row: the list remembered from the "200" row would otherwise
    // answer in place of "Offline" in the two failing rows after it.
    const std::string id = name == "local film" ? film("Here").id : account_film("Film " + name);
    core.sync = name == "closed port" ? unreachable() : engine;
    // The "200" row follows the signed-out one and has to succeed, so nullopt must undo the empty
    // headers put just before.
    token->put(name == "signed out" ? std::optional<quorvella_core::sync::net::Headers>(quorvella_core::sync::net::Headers{})
                                    : std::nullopt);
    if (name == "500") {
      // The list and the invite share this path and differ in method, so both methods need their
      // own failure.
      for (const char* method : {"GET", "POST"}) server->script(method, fmt::format("/v1/projects/{}/members", id), {Knob::json(500, "{}")});
      server->script("GET", fmt::format("/v1/projects/{}/people", id), {Knob::json(500, "{}")});
    }
    (void)events();
    // Read once the film exists, so requests made while setting it up don't count.
    const std::size_t before = sent();
    EXPECT_EQ(got(call("project_members", {{"projectId", id}}, std::chrono::seconds(20))), c.list);
    EXPECT_EQ(got(call("invite_member", {{"projectId", id}, {"email", "ben@example.com"}, {"role", "viewer"}},
                       std::chrono::seconds(20))),
              c.change);
    EXPECT_EQ(got(call("film_people", {{"projectId", id}}, std::chrono::seconds(20))), c.people);
    if (name == "local film") {
      EXPECT_EQ(sent(), before) << "nothing asked of the server";
    }
    // The std::string matters: comparing two const char* would compare addresses, not the words.
    const bool changed = c.change == std::string("members:2");
    // Covers all three calls of the row, so the two reads must stay silent as well. A refused
    // invite announces nothing either.
    EXPECT_EQ(events(), changed ? std::vector<std::string>{"project_context_changed " + id} : std::vector<std::string>{});
  }
}

// The two successful reads come first because they are what a later failure falls back on. A 500
// and a closed port must then both return the very same text.
TEST_F(PeopleCommands, AListFallsBackOnTheLastAnswerOfThisRun) {
  const std::string id = account_film("Rain");
  const Got listed = call("project_members", {{"projectId", id}}, std::chrono::seconds(20));
  ASSERT_TRUE(listed.ok) << listed.text;
  const Got people = call("film_people", {{"projectId", id}}, std::chrono::seconds(20));
  ASSERT_TRUE(people.ok) << people.text;
  server->script("GET", fmt::format("/v1/projects/{}/members", id), {Knob::json(500, "{}")});
  EXPECT_EQ(call("project_members", {{"projectId", id}}, std::chrono::seconds(20)).text, listed.text);
  core.sync = unreachable();
  EXPECT_EQ(call("project_members", {{"projectId", id}}, std::chrono::seconds(20)).text, listed.text);
  EXPECT_EQ(call("film_people", {{"projectId", id}}, std::chrono::seconds(20)).text, people.text);
  // A change has no remembered answer to fall back on: with the list still readable from memory,
  // the invite is refused.
  EXPECT_EQ(call("invite_member", {{"projectId", id}, {"email", "ben@example.com"}, {"role", "viewer"}},
                 std::chrono::seconds(20))
                .text,
            "Offline. Change it when you're back online.");
}

TEST_F(PeopleCommands, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  const std::string id = account_film("Rain");
  const std::size_t before = sent();
  EXPECT_EQ(call("invite_member", {{"projectId", id}, {"role", "viewer"}}).text,
            "invalid args `email` for command `invite_member`: command invite_member missing required key email");
  EXPECT_EQ(call("remove_member", {{"projectId", id}}).text,
            "invalid args `email` for command `remove_member`: command remove_member missing required key email");
  // A number where text is expected. The check stops at the colon and leaves the wording after it
  // open.
  const Got numeric = call("people_search", {{"q", 5}});
  EXPECT_FALSE(numeric.ok);
  EXPECT_TRUE(numeric.text.starts_with("invalid args `q` for command `people_search`: ")) << numeric.text;
  // One count for the three refusals above, since none of them may reach the server.
  EXPECT_EQ(sent(), before);
}

TEST_F(PeopleCommands, TheSearchSendsItsTrimmedQueryEncoded) {
  const Got found = call("people_search", {{"q", "  ann  lee "}}, std::chrono::seconds(20));
  ASSERT_TRUE(found.ok) << found.text;
  // Kept in a local that outlives the loop, because search points at one of its elements.
  const auto requests = server->requests();
  ASSERT_FALSE(requests.empty());
  const quorvella_server::Recorded* search = nullptr;
  for (const auto& r : requests)
    if (r.path == "/v1/people") search = &r;
  ASSERT_NE(search, nullptr);
  // The outer spaces are gone and the two inner ones stay, each as %20: "  ann  lee " becomes "ann
  // lee", then "ann%20%20lee".
  EXPECT_EQ(search->query, "q=ann%20%20lee");
  // Each person cut down to the three keys the page shows.
  const json::value people = found.value();
  for (const json::value& person : people.as_array()) {
    EXPECT_EQ(person.as_object().size(), 3u) << json::serialize(person);
    EXPECT_TRUE(person.as_object().contains("photo_url"));
  }
  // A server that fails answers nobody, never a sentence.
  server->script("GET", "/v1/people", {Knob::json(500, "{}")});
  EXPECT_EQ(call("people_search", {{"q", "ann"}}, std::chrono::seconds(20)).text, "[]");
}

TEST_F(PeopleCommands, AWorkspaceMadeIsListedAndShownAtHome) {
  const std::size_t before = server->count("POST", "/v1/workspaces");
  // A name of nothing but spaces counts as empty and is refused without a POST.
  EXPECT_EQ(call("create_workspace", {{"name", "  "}}).text, "Give the workspace a name");
  EXPECT_EQ(server->count("POST", "/v1/workspaces"), before);
  (void)events();

  const Got made = call("create_workspace", {{"name", "  Harbour  "}}, std::chrono::seconds(20));
  ASSERT_TRUE(made.ok) << made.text;
  // A copy of the answer, which has to live to the end of the test because mine points into its
  // list.
  const json::object state = made.value().as_object();
  EXPECT_EQ(state.at("on"), true);
  const json::value* mine = nullptr;
  for (const json::value& w : state.at("list").as_array())
    if (w.at("name") == "Harbour") mine = &w;
  ASSERT_NE(mine, nullptr) << made.text;
  EXPECT_EQ(mine->at("role"), "admin");
  EXPECT_EQ(mine->at("count"), 1);
  EXPECT_EQ(mine->at("kind"), "team");
  // Making a workspace also chooses it as the current place.
  EXPECT_EQ(state.at("current"), mine->at("id"));
  EXPECT_EQ(events(), std::vector<std::string>{"workspaces_changed"});
  EXPECT_EQ(call("workspaces").text, made.text);

  // The home place chosen, and a film's place: none here for a film only on this computer.
  const Got shared = call("set_workspace", {{"workspaceId", nullptr}});
  ASSERT_TRUE(shared.ok) << shared.text;
  EXPECT_TRUE(shared.value().at("current").is_null());
  // Copied out as a std::string, since the calls below pass it as an argument.
  const std::string id(mine->at("id").as_string());
  EXPECT_EQ(call("set_workspace", {{"workspaceId", id}}).value().at("current"), json::value(id));
  EXPECT_EQ(call("home_of_film", {{"projectId", film("Here").id}}).value().at("current"), json::value(id));
  // The events were last emptied at the "workspaces_changed" check, so this covers both
  // set_workspace calls and home_of_film.
  EXPECT_EQ(events(), std::vector<std::string>{}) << "choosing the place announces nothing";

  // Its members, asked of the server.
  const Got members = call("workspace_members", {{"workspaceId", id}}, std::chrono::seconds(20));
  ASSERT_TRUE(members.ok) << members.text;
  EXPECT_EQ(got(members), "members:1");
}

}  // namespace
