// The sharing pages' operations on a real core against the local API server: each outcome of the
// server (an answer, a failure, a reset, no engine, signed out, a refusal) for a list, a change and
// leaving; what the reads fall back on; the bodies the changes send; the workspaces.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/api/people.hpp"
#include "core/api/workspaces.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/shares.hpp"
#include "core/workspaces/members.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/core/workspaces/team_fixture.hpp"

namespace {

namespace api = quorvella_core::api;
namespace sharing = quorvella_core::sharing;
namespace workspaces = quorvella_core::workspaces;
namespace json = quorvella_base::json;
using quorvella_server::Knob;
using quorvella_test::ann;
using quorvella_test::ben;

// Runs the sharing and workspace operations through a façade whose sync engine talks to a local
// API server. A test makes films in the local database and on the server, scripts an answer for a
// route where the server's own won't do, then awaits the operation under the origin "you". It
// compares the result as a short text from got, and then the side effects: events sent, pokes of
// the engine, and requests the server received. The event list and the poke counter are shared by
// all steps of a test, so the setup's own events are drained and the poke count is read just
// before the step under test.
class PeopleOps : public quorvella_test::TeamTest {
 protected:
  // The base fixture is constructed first, so the server already exists when its CA file is asked
  // for here.
  PeopleOps() { facade.ca_file = server->ca_file().string(); }

  // This member hides the free function of the same name, so the call inside must stay qualified.
  // It accepts just coroutines that give an Answer and supplies the fixture's runtime.
  template <class T>
  api::Answer<T> as_you(boost::asio::awaitable<api::Answer<T>> task) {
    return quorvella_test::as_you(rt, std::move(task));
  }
  // An answer as "members:N" (N members), "ok", or its sentence.
  static std::string got(const api::Answer<json::value>& a) {
    // The error is looked at first, since a failed answer has no value to read. A value without a
    // "members" array comes out as its whole JSON, so a mismatch shows what really arrived.
    if (!a) return a.error().text;
    const json::value* members = a.value().is_object() ? a.value().as_object().if_contains("members") : nullptr;
    return members && members->is_array() ? fmt::format("members:{}", members->as_array().size())
                                          : json::write(a.value());
  }
  static std::string got(const api::Answer<void>& a) { return a ? "ok" : a.error().text; }

  // Ann's own film, known to the server.
  std::string own_film() {
    // The film has to exist on both sides under one id: the row here lets the façade find it, the
    // server's entry lets its routes answer for Ann as the owner.
    const std::string id = account_film(nullptr);
    server->add_film(id, ann);
    return id;
  }
  // Ben's film, shared with Ann as a viewer, here and on the server.
  std::string bens_film() {
    const std::string id = account_film("viewer", "Rain");
    server->add_film(id, ben);
    // Ben's engine shares Ann's transport but carries a token for Ben, so the server takes the
    // invitation as coming from the film's owner. Ann's engine in the façade stays as it was.
    auto as_ben = std::make_shared<quorvella_test::ServiceEngine>(engine->transport,
                                                                  std::make_shared<quorvella_test::ServerToken>(*server, ben));
    sharing::Context bens = core();
    bens.engine = as_ben;
    auto invited = run(sharing::ask(bens, "POST", sharing::path(id, ""),
                                    json::value(json::object{{"email", "ann@example.com"}, {"role", "viewer"}})));
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value, which a function
    // returning a string can't do.
    EXPECT_TRUE(std::holds_alternative<json::value>(invited));
    return id;
  }
  // Reading drains the queue: a second call returns just what was sent since the first. Calling it
  // and dropping the result clears the setup's events.
  std::vector<std::string> heard() { return events.lines(); }
  // The last request but the photo downloads a change's answer sets off.
  auto last_call() const {
    // Walks back from the newest request past those under /pictures/. If there are no others, the
    // newest one is returned; with no requests at all there is nothing to return, so call this
    // after something was asked.
    auto all = server->requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (!it->path.starts_with("/pictures/")) return *it;
    return all.back();
  }

  // Subscribes once the base fixture has made the hub and before the test body runs, so events a
  // test's own setup sends are in the queue too.
  quorvella_test::Heard events{hub};
};

// Each row gives one server outcome and the texts expected from listing, inviting and leaving. The
// expected side effects are derived from those texts, so a new row needs no further flags.
TEST_F(PeopleOps, EveryOutcomeOfTheServerForAListAChangeAndLeaving) {
  // The body would read as "members:0" if it got through. The row expects "Offline", which shows
  // that the reset decided the outcome and not the 200.
  Knob reset = Knob::json(200, R"({"members":[]})");
  reset.reset = Knob::Reset::after_reading;
  struct Case {
    const char* name;
    std::optional<Knob> answer;  // none: the server's own routes
    bool engine;
    const char* list;
    const char* change;
    const char* leave;
  };
  const char* later = "Offline. Change it when you're back online.";
  // Reads and changes word an unreachable server differently: a list says "Offline", a change or a
  // leave says to try once back online. A 401 or a 403 gives the same sentence for all three.
  const std::vector<Case> cases{
      {"200", std::nullopt, true, "members:1", "members:2", "ok"},
      {"500", Knob::json(500, "{}"), true, "Offline", later, later},
      {"reset", reset, true, "Offline", later, later},
      {"no engine", std::nullopt, false, "Offline", later, later},
      {"signed out", Knob::json(401, "{}"), true, "Sign in to share", "Sign in to share", "Sign in to share"},
      {"403", Knob::json(403, R"({"error":"not_allowed"})"), true, "Only people with full access can share",
       "Only people with full access can share", "Only people with full access can share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both films are new in each round, so neither a remembered list nor a script, which is bound
    // to the film's id in its path, carries over from the row before.
    const std::string own = own_film();
    const std::string shared = bens_film();
    if (c.answer) {
      // Leaving reads the shared film's list before it posts the removal, so the outcome is
      // scripted for both of those routes as well as for the list and the invitation.
      const std::vector<std::pair<std::string, std::string>> routes{{"GET", sharing::path(own, "")},
                                                                    {"POST", sharing::path(own, "")},
                                                                    {"GET", sharing::path(shared, "")},
                                                                    {"POST", sharing::path(shared, "/remove")}};
      for (const auto& [method, path] : routes) server->script(method, path, {*c.answer});
    }
    // Set in every round, not just when the engine is missing, because the null of the "no engine"
    // row would otherwise stay for the rows after it.
    facade.sync = c.engine ? engine : nullptr;
    (void)heard();
    const int pokes_before = engine->pokes.load();

    EXPECT_EQ(got(as_you(api::project_members(facade, own))), c.list);
    // Only a successful list is remembered. The std::string is needed: comparing two const char
    // pointers would compare addresses, not text.
    EXPECT_EQ(sharing::last(ann, own).has_value(), c.list == std::string("members:1"));
    // A read is silent: no event and no poke, whatever the server said.
    EXPECT_EQ(heard(), std::vector<std::string>{});
    EXPECT_EQ(engine->pokes.load(), pokes_before);

    const bool answered = c.change == std::string("members:2");
    EXPECT_EQ(got(as_you(api::invite_member(facade, own, "ben@example.com", "viewer"))), c.change);
    EXPECT_EQ(heard(), answered ? std::vector<std::string>{"project_context_changed " + own} : std::vector<std::string>{});
    // The counts add up within a round. In the "200" row the invitation makes it before + 1 and
    // leaving before + 2; in the other rows it stays at before.
    EXPECT_EQ(engine->pokes.load(), pokes_before + (answered ? 1 : 0));

    EXPECT_EQ(got(as_you(api::leave_film(facade, shared))), c.leave);
    const bool left = c.leave == std::string("ok");
    // The share is marked as ended in the local database just when leaving succeeded. An offline
    // or refused leave must keep the film shared here.
    EXPECT_EQ(sharing::ended_here(*db().read(), shared).value(), left);
    EXPECT_EQ(heard(), left ? std::vector<std::string>{"project_context_changed " + shared} : std::vector<std::string>{});
    EXPECT_EQ(engine->pokes.load(), pokes_before + (answered ? 1 : 0) + (left ? 1 : 0));
  }
}

TEST_F(PeopleOps, ReadsFallBackOnTheLastAnswerOfThisRun) {
  const std::string own = own_film();
  auto listed = as_you(api::project_members(facade, own));
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed.value().at("members").as_array()[0].at("email"), "ann@example.com");
  // The 503 comes after a good answer, so the next read has a list to fall back on and returns it
  // unchanged, as a success.
  server->script("GET", sharing::path(own, ""), {Knob::json(503, "{}")});
  auto kept = as_you(api::project_members(facade, own));
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::write(kept.value()), json::write(listed.value()));

  // A film's people: none for a film only here, without asking; the last list while offline.
  const std::string here = film("Here").id;
  const std::size_t before = server->requests().size();
  auto nobody = as_you(api::film_people(facade, here));
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody.value().empty());
  EXPECT_EQ(server->requests().size(), before);
  // The two reads differ for a film that isn't on the server: its people are an empty list, its
  // members an error sentence.
  EXPECT_EQ(got(as_you(api::project_members(facade, here))), "This film is only on this computer");
  auto people = as_you(api::film_people(facade, own));
  ASSERT_TRUE(people);
  ASSERT_EQ(people.value().size(), 1u);
  EXPECT_EQ(people.value()[0].at("email"), "ann@example.com");
  EXPECT_TRUE(people.value()[0].as_object().contains("photo_url"));
  // This is a separate route from the members' list, with its own remembered answer.
  server->script("GET", fmt::format("/v1/projects/{}/people", own), {Knob::json(500, "{}")});
  auto remembered = as_you(api::film_people(facade, own));
  ASSERT_TRUE(remembered);
  EXPECT_EQ(json::write(json::array(remembered.value().begin(), remembered.value().end())), json::write(json::array(people.value().begin(), people.value().end())));
  facade.sync = nullptr;
  const std::string other = own_film();
  // The people of this film were never fetched, so there is nothing to fall back on. The answer is
  // still a success, with an empty list.
  auto offline = as_you(api::film_people(facade, other));
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline.value().empty());
}

TEST_F(PeopleOps, ChangesSendTheirArgumentsAsGiven) {
  const std::string own = own_film();
  // The leading space and the capitals must reach the server as typed. The steps build on each
  // other: inviting Ben makes two members, changing his role keeps two, removing him leaves one.
  ASSERT_EQ(got(as_you(api::invite_member(facade, own, " Ben@Example.com", "editor"))), "members:2");
  EXPECT_EQ(last_call().path, sharing::path(own, ""));
  EXPECT_EQ(last_call().body, R"({"email":" Ben@Example.com","role":"editor"})");
  ASSERT_EQ(got(as_you(api::set_member_role(facade, own, "ben@example.com", "viewer"))), "members:2");
  EXPECT_EQ(last_call().path, sharing::path(own, "/role"));
  EXPECT_EQ(last_call().body, R"({"email":"ben@example.com","role":"viewer"})");
  // A role this side doesn't know goes out too; the server refuses it.
  EXPECT_EQ(got(as_you(api::set_member_role(facade, own, "ben@example.com", "boss"))), "That access isn't available");
  ASSERT_EQ(got(as_you(api::remove_member(facade, own, "ben@example.com"))), "members:1");
  EXPECT_EQ(last_call().path, sharing::path(own, "/remove"));
  EXPECT_EQ(last_call().body, R"({"email":"ben@example.com"})");
  // Once the members were listed, inviting oneself asks nothing.
  const std::size_t before = server->requests().size();
  // The address is recognised as Ann's own despite the spaces around it and the capitals.
  EXPECT_EQ(got(as_you(api::invite_member(facade, own, "  ANN@example.com ", "viewer"))), "That's you.");
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(PeopleOps, LeavingAFilm) {
  // The owner: refused before anything is asked.
  const std::string own = own_film();
  const std::size_t before = server->requests().size();
  EXPECT_EQ(got(as_you(api::leave_film(facade, own))), "The owner can't be changed");
  EXPECT_EQ(server->requests().size(), before);
  EXPECT_EQ(got(as_you(api::leave_film(facade, film("Here").id))), "This film is only on this computer");

  // A removal the server answers with "not_member" still ends the share here.
  const std::string shared = account_film("editor");
  // The entry marked "you" supplies the address that the removal sends, as the body checked below
  // shows. The doubled braces are fmt's escape for single ones.
  server->script("GET", sharing::path(shared, ""), {Knob::json(200, fmt::format(
      R"({{"members":[{{"user_id":"{}","email":"ann@example.com","you":true,"role":"editor"}}]}})", ann))});
  server->script("POST", sharing::path(shared, "/remove"), {Knob::json(404, R"({"error":"not_member"})")});
  (void)heard();
  const int pokes = engine->pokes.load();
  EXPECT_EQ(got(as_you(api::leave_film(facade, shared))), "ok");
  EXPECT_EQ(last_call().body, R"({"email":"ann@example.com"})");
  EXPECT_TRUE(sharing::ended_here(*db().read(), shared).value());
  // Leaving has just read a list for this film; it must not survive as a fallback for a share that
  // has ended.
  EXPECT_FALSE(sharing::last(ann, shared));
  EXPECT_EQ(heard(), std::vector<std::string>{"project_context_changed " + shared});
  EXPECT_EQ(engine->pokes.load(), pokes + 1);
}

TEST_F(PeopleOps, SearchingForPeople) {
  // The server finds only people one shares something with.
  server->add_film("prj_met", ann);
  server->add_member("prj_met", ben, "viewer");
  auto found = as_you(api::people_search(facade, "  ben okafor  "));
  ASSERT_TRUE(found);
  // The spaces at both ends are trimmed, and the one inside is sent as %20.
  EXPECT_EQ(last_call().query, "q=ben%20okafor");
  ASSERT_EQ(found.value().size(), 1u);
  const json::object& ben_shown = found.value()[0].as_object();
  // Exactly three fields are handed on, so a further one from the server would fail here.
  ASSERT_EQ(ben_shown.size(), 3u);
  EXPECT_EQ(ben_shown.at("email"), "ben@example.com");
  EXPECT_EQ(ben_shown.at("name"), "Ben Okafor");
  EXPECT_TRUE(ben_shown.contains("photo_url"));
  // No answer is nobody, never a sentence.
  server->script("GET", "/v1/people", {Knob::json(500, "{}")});
  auto failed = as_you(api::people_search(facade, "ben"));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed.value().empty());
  facade.sync = nullptr;
  auto offline = as_you(api::people_search(facade, "ben"));
  ASSERT_TRUE(offline);
  EXPECT_TRUE(offline.value().empty());
}

TEST_F(PeopleOps, WorkspacesAndTheirMembers) {
  auto made = as_you(api::create_workspace(facade, "Night shoot"));
  ASSERT_TRUE(made) << made.error().text;
  const std::string id(made.value().at("current").as_string());
  auto state = api::workspaces(facade);
  ASSERT_TRUE(state);
  // The state read back without awaiting anything must equal the one that creating the workspace
  // returned.
  EXPECT_EQ(json::write(state.value()), json::write(made.value()));
  (void)changed();
  const int pokes = engine->pokes.load();

  ASSERT_EQ(got(as_you(api::invite_workspace_member(facade, id, "Ben@Example.com", "editor"))), "members:2");
  EXPECT_EQ(last_call().path, workspaces::path(id, ""));
  EXPECT_EQ(last_call().body, R"({"email":"Ben@Example.com","role":"editor"})");
  ASSERT_EQ(got(as_you(api::set_workspace_member_role(facade, id, "ben@example.com", "viewer"))), "members:2");
  EXPECT_EQ(last_call().body, R"({"email":"ben@example.com","role":"viewer"})");
  ASSERT_EQ(got(as_you(api::remove_workspace_member(facade, id, "ben@example.com"))), "members:1");
  EXPECT_EQ(last_call().path, workspaces::path(id, "/remove"));
  EXPECT_EQ(last_call().body, R"({"email":"ben@example.com"})");
  // One change for each of the invitation, the new role and the removal. changed() counts from its
  // previous call, which is why it was called once before them.
  EXPECT_EQ(changed(), 3);
  EXPECT_EQ(engine->pokes.load(), pokes + 3);

  // The list, remembered for when the server can't be asked; a refusal is its sentence.
  auto listed = as_you(api::workspace_members(facade, id));
  ASSERT_EQ(got(listed), "members:1");
  server->script("GET", workspaces::path(id, ""), {Knob::json(503, "{}")});
  EXPECT_EQ(json::write(as_you(api::workspace_members(facade, id)).value()), json::write(listed.value()));
  EXPECT_EQ(got(as_you(api::workspace_members(facade, "ws_other"))), "You're no longer in this workspace");
  // Unlike the workspace above, this one has no remembered list, so the same 503 ends in
  // "Offline".
  server->script("GET", workspaces::path("ws_gone", ""), {Knob::json(503, "{}")});
  EXPECT_EQ(got(as_you(api::workspace_members(facade, "ws_gone"))), "Offline");
  server->script("POST", workspaces::path(id, "/role"), {Knob::json(401, "{}")});
  EXPECT_EQ(got(as_you(api::set_workspace_member_role(facade, id, "ann@example.com", "viewer"))), "Sign in to share");
  facade.sync = nullptr;
  EXPECT_EQ(got(as_you(api::invite_workspace_member(facade, id, "cy@example.com", "viewer"))),
            "Offline. Change it when you're back online.");
  // Neither the reads nor the refused and offline changes since the last count may announce
  // anything.
  EXPECT_EQ(changed(), 0);
}

}  // namespace
