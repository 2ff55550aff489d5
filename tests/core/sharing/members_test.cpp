// Film members through the local server: the request helper's sorting of answers, the refusal
// sentences, the list with its memory, changes and leaving.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/sharing/members.hpp"
#include "core/sharing/shares.hpp"
#include "core/sharing/sharing.hpp"
#include "tests/core/sharing/sharing_fixture.hpp"

namespace {

namespace sharing = quorvella_core::sharing;
namespace json = boost::json;
namespace fs = std::filesystem;
using quorvella_server::Knob;
using quorvella_test::ann;
using quorvella_test::ben;

// The tests act as Ann on this computer, while Ben is the other person on the local server. Most
// tests script or count the server's answers, then look at the sentence, the remembered list, the
// events and the engine's wake-ups.
class Members : public quorvella_test::SharingTest {
 protected:
  // The hub belongs to the base class and so exists before this subscription. Everything sent from
  // here on is queued, including what a test's setup causes.
  Members() : events(hub.subscribe()) {}

  // What `ask` made of one scripted answer: "200 {body}", "refused {body}", "offline", "sign in".
  std::string sorted(const sharing::Context& c, const std::string& p) {
    sharing::Asking got = run(sharing::ask(c, "GET", p, std::nullopt));
    if (auto* v = std::get_if<json::value>(&got)) return "200 " + json::serialize(*v);
    // An answer that isn't a JSON value must be an `Asked`, and `std::get` throws if it isn't. A
    // refusal is looked for first; what remains is told apart by offline().
    const sharing::Asked& why = std::get<sharing::Asked>(got);
    if (auto* r = why.refused()) return "refused " + json::serialize(r->body);
    return why.offline() ? "offline" : "sign in";
  }
  std::string said(const quorvella_core::Result<json::value>& r) { return r ? json::serialize(r.value()) : quorvella_test::refusal(r.error()); }
  // Film-changed events heard since the last look.
  int changed() {
    int n = 0;
    // Takes everything out of the queue and counts only the film changes, so a second call right
    // after gives 0. Tests also call it just to clear what came before.
    while (auto e = events.try_recv())
      if (auto* ev = std::get_if<0>(&*e); ev && ev->get_if<quorvella_core::hub::events::ProjectContextChanged>()) ++n;
    return n;
  }
  json::value person(const std::string& email, const char* role) {
    return json::object{{"email", email}, {"role", role}};
  }
  // Ann's film, known to the server.
  std::string shared_film(const char* role = nullptr) {
    // Without a role the film is Ann's own on both sides. With one, the local row carries that
    // role and the server is told that Ben owns the film.
    const std::string id = account_film(role);
    server->add_film(id, role ? ben : ann);
    return id;
  }

  quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent> events;
};

TEST_F(Members, AskSortsEveryAnswer) {
  const std::string p = "/v1/projects/x/members";
  struct Case {
    Knob answer;
    std::string sorted;
  };
  // The status says 200, but the connection breaks, so this must not pass for an answer.
  Knob reset = Knob::json(200, "{}");
  reset.reset = Knob::Reset::after_reading;
  // Of these answers only a plain 200 is taken as a value. Another success, a redirect, a timeout,
  // too many requests and server errors all count as offline, because none of them says that the
  // request was turned down. 403, 404 and 409 do, and keep their body for the sentence.
  const std::vector<Case> cases{
      {Knob::json(200, R"({"members":[]})"), R"(200 {"members":[]})"},
      {Knob::json(201, "{}"), "offline"},
      {Knob::json(302, "{}"), "offline"},
      {Knob::json(408, "{}"), "offline"},
      {Knob::json(429, "{}"), "offline"},
      {Knob::json(500, "{}"), "offline"},
      {Knob::json(503, "{}"), "offline"},
      {reset, "offline"},
      {Knob::json(403, R"({"error":"not_allowed"})"), R"(refused {"error":"not_allowed"})"},
      {Knob::json(404, R"({"error":"not_found"})"), R"(refused {"error":"not_found"})"},
      {Knob::json(409, R"({"error":"already_invited"})"), R"(refused {"error":"already_invited"})"},
  };
  for (const Case& c : cases) {
    server->script("GET", p, {c.answer});
    EXPECT_EQ(sorted(core(), p), c.sorted) << c.answer.status;
  }
  EXPECT_EQ(sorted(core(false), p), "offline");
  // 401 again after the renewal: sign in.
  server->script("GET", p, {Knob::json(401, "{}")});
  EXPECT_EQ(sorted(core(), p), "sign in");
  // No token at all.
  auto none = std::make_shared<quorvella_test::ServerToken>(*server, ann);
  // Empty headers stand for a person who has no token.
  none->put(quorvella_core::sync::net::Headers{});
  sharing::Context c = core();
  // Only the engine in this copy of the context is replaced; it keeps the same transport and
  // differs in the token alone.
  c.engine = std::make_shared<quorvella_test::ServiceEngine>(engine->transport, none);
  EXPECT_EQ(sorted(c, p), "sign in");
}

TEST_F(Members, EveryRefusalIsOneSentence) {
  struct Case {
    const char* answer;
    // The address the request was about. It is used when the answer gives no usable name.
    const char* who;
    std::optional<std::string> name;
    // Whether the film is someone else's. It decides if "not_found" means that access was lost or
    // that the film is gone.
    bool shared;
    const char* sentence;
  };
  // Some rows pin down the finer rules. "Ben  Okafor" is shortened to the first name, and a name
  // of blanks gives way to the address. An unknown role such as "boss" reads as Can view, while a
  // missing role drops the ending altogether. Error codes are matched by case, so "NOT_FOUND" gets
  // the general sentence, as do a number and a missing code.
  const std::vector<Case> cases{
      {R"({"error":"not_found"})", "", "Rain", true, "Rain is no longer shared with you"},
      {R"({"error":"not_member"})", "", std::nullopt, true, "This film is no longer shared with you"},
      {R"({"error":"not_found"})", "", "Rain", false, "That film no longer exists"},
      {R"({"error":"not_member"})", "", "Rain", false, "Couldn't change it. Try again."},
      {R"({"error":"not_allowed","why":"full_access"})", "", {}, false, "Only the owner can change Full access."},
      {R"({"error":"not_allowed","why":"workspace","workspace":"Studio B"})", "", {}, false,
       "To give them less, change it in Studio B."},
      {R"({"error":"not_allowed","why":"workspace"})", "", {}, false, "To give them less, change it in the workspace."},
      {R"({"error":"not_allowed"})", "", {}, false, "Only people with full access can share"},
      {R"({"error":"already_member","you":true})", "a@x.io", {}, false, "That's you."},
      {R"({"error":"already_member","name":"Ben  Okafor","role":"admin"})", "b@x.io", {}, false,
       "Ben is already in this film, with Full access."},
      {R"({"error":"already_member","name":"Ben Okafor","role":"viewer"})", "b@x.io", {}, false,
       "Ben is already in this film, with Can view."},
      {R"({"error":"already_member","name":"Ben","role":"boss"})", "b@x.io", {}, false,
       "Ben is already in this film, with Can view."},
      {R"({"error":"already_member","name":"Ben","role":"editor"})", "b@x.io", {}, false,
       "Ben is already in this film, with Can edit."},
      {R"({"error":"already_member","name":"Ben Okafor"})", "b@x.io", {}, false, "Ben is already in this film."},
      {R"({"error":"already_member","name":"   ","role":"owner"})", "b@x.io", {}, false,
       "b@x.io is already in this film, with Owner."},
      {R"({"error":"already_invited"})", "c@x.io", {}, false, "c@x.io is already invited."},
      {R"({"error":"owner"})", "", {}, false, "The owner can't be changed"},
      {R"({"error":"bad_role"})", "", {}, false, "That access isn't available"},
      {R"({"error":"view_only"})", "", {}, false, "You can view this film"},
      {R"({"error":"bad_email"})", "", {}, false, "That isn't an email address"},
      {R"({"error":"no_member"})", "", {}, false, "They're not in this film"},
      {R"({"error":"not_in_studio"})", "", {}, false, "Only people in the studio can be added"},
      {R"({"error":"NOT_FOUND"})", "", {}, true, "Couldn't change it. Try again."},
      {R"({"error":7})", "", {}, false, "Couldn't change it. Try again."},
      {R"({})", "", {}, false, "Couldn't change it. Try again."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sharing::said(json::parse(c.answer), c.who, c.name, c.shared), c.sentence) << c.answer;
}

TEST_F(Members, TheListHasOurPhotosAndIsRememberedForOffline) {
  const std::string film = shared_film();
  auto listed = run(sharing::members(core(), film));
  ASSERT_TRUE(listed) << quorvella_test::refusal(listed.error());
  const json::array& members = listed.value().at("members").as_array();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].at("email"), "ann@example.com");
  EXPECT_EQ(members[0].at("you"), true);
  // The address given out is one of the program's own, built from the person's id, and not the
  // server's picture address.
  EXPECT_EQ(members[0].at("photo_url"), json::value("quorvella://localhost/people/" + std::string(ann) + "/photo"));
  // Offline: the remembered answer, without asking for photos again.
  const std::size_t pictures = sent("GET", "/pictures/");
  server->script("GET", sharing::path(film, ""), {Knob::json(503, "{}")});
  EXPECT_EQ(said(run(sharing::members(core(), film))), json::serialize(listed.value()));
  EXPECT_EQ(sent("GET", "/pictures/"), pictures);
  // Another person on this computer has no memory of it; nor has the next run of the program.
  sql(fmt::format("UPDATE settings SET value = '{}' WHERE key = 'user_id'", ben));
  EXPECT_EQ(said(run(sharing::members(core(), film))), "Offline");
  sql(fmt::format("UPDATE settings SET value = '{}' WHERE key = 'user_id'", ann));
  *sharing::LAST.locked() = std::nullopt;
  // Emptying `LAST` does what a restart would, as the memory isn't kept on disk. The film's row is
  // still there, but without a list the answer is plain "Offline".
  EXPECT_EQ(said(run(sharing::members(core(), film))), "Offline");
  server->script("GET", sharing::path(film, ""), {Knob::json(500, "{}")});
  EXPECT_EQ(said(run(sharing::members(core(false), film))), "Offline");
  server->script("GET", sharing::path(film, ""), {Knob::json(401, "{}")});
  EXPECT_EQ(said(run(sharing::members(core(), film))), "Sign in to share");
}

// A list after the first looks at its photos while it is asked for: what it finds must be what
// the files are now, not what the last list found.
TEST_F(Members, EveryListLooksAtThePhotosAsTheyAreNow) {
  const std::string film = shared_film();
  const auto photo_of_ann = [&]() -> json::value {
    // A refused list gives the text "refused", which equals neither a photo address nor null, so
    // it fails the comparison and doesn't throw.
    auto listed = run(sharing::members(core(), film));
    if (!listed) return "refused";
    return listed.value().at("members").as_array().at(0).at("photo_url");
  };
  const json::value ours("quorvella://localhost/people/" + std::string(ann) + "/photo");
  ASSERT_EQ(photo_of_ann(), ours);
  // Has to come after the first list, which is what brought the photo onto the disk.
  const fs::path file = *sharing::photo_in(*db().read(), ann);
  const std::size_t pictures = sent("GET", "/pictures/");
  EXPECT_EQ(photo_of_ann(), ours);
  EXPECT_EQ(sent("GET", "/pictures/"), pictures);  // fresh: not fetched again
  // A day old: fetched again.
  const auto then = std::chrono::system_clock::now() - std::chrono::hours(25);
  // Whole seconds are enough here: 25 hours is an hour past the day after which a photo is fetched
  // again. The array below sets the access time and the modification time alike.
  const timespec t{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count()), 0};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(photo_of_ann(), ours);
  // Exactly one more request: the old file was replaced once and not asked for twice.
  EXPECT_EQ(sent("GET", "/pictures/"), pictures + 1);
  // Gone, and the server can't give it: no photo.
  fs::remove(file);
  // With the file gone and this answer failing there is nothing left to show, so the address must
  // become null and not point at a missing photo.
  server->script("GET", "/pictures/" + std::string(ann) + ".png", {Knob::json(500, "{}")});
  EXPECT_EQ(photo_of_ann(), json::value(nullptr));
}

TEST_F(Members, InvitingOneselfIsThatsYouBeforeAndAfterAList) {
  const std::string film = shared_film();
  // Blanks, a tab and capitals around Ann's address: it has to be cleaned before it is compared,
  // or the check made here after a list would miss it.
  const json::value me = person("  ANN@Example.com\t", "viewer");
  // Before any list: the server says so.
  EXPECT_EQ(said(run(sharing::change(core(), film, me, ""))), "That's you.");
  EXPECT_EQ(sent("POST", sharing::path(film, "")), 1u);
  ASSERT_TRUE(run(sharing::members(core(), film)));
  // After one: no request.
  EXPECT_EQ(said(run(sharing::change(core(), film, me, ""))), "That's you.");
  // Still the one request from before the list. The list told the program which address is Ann's,
  // so the second attempt is answered without the server.
  EXPECT_EQ(sent("POST", sharing::path(film, "")), 1u);
  EXPECT_EQ(changed(), 0);
  // Neither refusal changed anything, so the engine has no reason to wake.
  EXPECT_EQ(*pokes, 0);
}

TEST_F(Members, AChangeIsTakenAnnouncedAndWakesTheEngine) {
  const std::string film = shared_film();
  // Sent with a capital letter and found in the list below in small letters.
  auto invited = run(sharing::change(core(), film, person("Ben@example.com", "viewer"), ""));
  ASSERT_TRUE(invited) << quorvella_test::refusal(invited.error());
  const json::array& members = invited.value().at("members").as_array();
  // The owner comes first and the invited person second, which the indexes below rely on.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].at("email"), "ben@example.com");
  EXPECT_EQ(members[1].at("role"), "viewer");
  EXPECT_EQ(members[1].at("photo_url"), json::value("quorvella://localhost/people/" + std::string(ben) + "/photo"));
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(*pokes, 1);
  // The answer to a change replaces the remembered list, so a list asked for offline afterwards
  // would already include Ben.
  EXPECT_EQ(sharing::last(ann, film), invited.value());
  // The server's refusals become sentences with the address.
  EXPECT_EQ(said(run(sharing::change(core(), film, person("ben@example.com", "editor"), ""))),
            "Ben is already in this film, with Can view.");
  // An address the server doesn't know yet waits as an invitation.
  ASSERT_TRUE(run(sharing::change(core(), film, person(" Cy@Example.com ", "viewer"), "")));
  EXPECT_EQ(said(run(sharing::change(core(), film, person("cy@example.com", "viewer"), ""))),
            "cy@example.com is already invited.");
  EXPECT_EQ(said(run(sharing::change(core(), film, person("nobody", "viewer"), ""))), "That isn't an email address");
  // The suffix chooses the action: none invites, "/role" changes the access and "/remove" takes
  // the person out.
  EXPECT_EQ(said(run(sharing::change(core(), film, person("ben@example.com", "boss"), "/role"))),
            "That access isn't available");
  // This address was never invited, so there is no one whose role could change.
  EXPECT_EQ(said(run(sharing::change(core(), film, person("dee@example.com", "viewer"), "/role"))),
            "They're not in this film");
  EXPECT_EQ(said(run(sharing::change(core(), film, person("ann@example.com", "viewer"), "/remove"))),
            "The owner can't be changed");
  auto roled = run(sharing::change(core(), film, person("ben@example.com", "editor"), "/role"));
  ASSERT_TRUE(roled);
  EXPECT_EQ(roled.value().at("members").as_array()[1].at("role"), "editor");
}

TEST_F(Members, TheServersRefusalsOnAFilmSharedWithAnn) {
  // Ben's film, shared with Ann; Ben changes her access on the server himself.
  const std::string film = account_film("viewer", "Rain");
  server->add_film(film, ben);
  sharing::Context bens = core();
  bens.engine = std::make_shared<quorvella_test::ServiceEngine>(engine->transport,
                                                                std::make_shared<quorvella_test::ServerToken>(*server, ben));
  // Sends Ben's requests past the code under test, with `ask` directly. The assertion inside
  // leaves only this lambda, not the test, and the suffix in its message tells which request
  // failed.
  auto as_ben = [&](const char* suffix, const char* role, const char* email = "ann@example.com") {
    json::object body{{"email", email}};
    if (role) body["role"] = role;
    auto got = run(sharing::ask(bens, "POST", sharing::path(film, suffix), json::value(std::move(body))));
    ASSERT_TRUE(std::holds_alternative<json::value>(got)) << suffix;
  };
  as_ben("", "viewer");
  (void)server->session_for("cccccccc-0000-4000-8000-000000000003", "cy@example.com", std::string("Cy"));
  // Cy has to be a member before the table runs, since its "/role" case changes an existing
  // person's access.
  as_ben("", "editor", "cy@example.com");
  struct Case {
    const char* ann_role;  // on the server
    const char* suffix;
    const char* role;
    const char* sentence;
  };
  const std::vector<Case> cases{
      {"viewer", "", "viewer", "You can view this film"},
      {"editor", "", "viewer", "Only people with full access can share"},
      {"admin", "", "admin", "Only the owner can change Full access."},
      {"admin", "/role", "admin", "Only the owner can change Full access."},
      {"admin", "/remove", nullptr, "The owner can't be changed"},
  };
  for (const Case& c : cases) {
    as_ben("/role", c.ann_role);
    // A row without a role is the removal. It names Ben, the owner, whom even an admin can't
    // remove.
    json::value request = c.role ? person("cy@example.com", c.role) : json::value(json::object{{"email", "ben@example.com"}});
    EXPECT_EQ(said(run(sharing::change(core(), film, request, c.suffix))), c.sentence) << c.ann_role << c.suffix;
  }
  // An admin invites someone the server knows.
  auto invited = run(sharing::change(core(), film, person("dee@example.com", "editor"), ""));
  ASSERT_TRUE(invited);
  // Removed by Ben: the film is no longer shared with her; to its owner it no longer exists.
  as_ben("/remove", nullptr);
  // The name in the sentence comes from the local row, since a film that is closed to her can't be
  // looked up on the server.
  EXPECT_EQ(said(run(sharing::members(core(), film))), "Rain is no longer shared with you");
  // Without a role the row looks like Ann's own film. The server's answer is the same as before,
  // but the sentence about sharing no longer fits and the general one is used.
  sql(fmt::format("UPDATE projects SET role = NULL WHERE id = '{}'", film));
  EXPECT_EQ(said(run(sharing::members(core(), film))), "Couldn't change it. Try again.");
  // This film was not added to the server, so the answer is "not_found" and the sentence differs
  // from the one above.
  const std::string gone = account_film(nullptr);
  EXPECT_EQ(said(run(sharing::members(core(), gone))), "That film no longer exists");
}

TEST_F(Members, AFailedChangeTouchesNothing) {
  const std::string film = shared_film();
  // Fills the memory first, so that the comparison at the end has a list that could have been
  // damaged.
  ASSERT_TRUE(run(sharing::members(core(), film)));
  const auto before = sharing::last(ann, film);
  (void)changed();
  // 201 and 302 come with a body that looks like a proper list. It must not be taken or
  // remembered: only a 200 tells that the change was made.
  for (int status : {500, 503, 201, 302}) {
    server->script("POST", sharing::path(film, ""), {Knob::json(status, R"({"members":[]})")});
    EXPECT_EQ(said(run(sharing::change(core(), film, person("ben@example.com", "viewer"), ""))),
              "Offline. Change it when you're back online.")
        << status;
  }
  server->script("POST", sharing::path(film, ""), {Knob::json(401, "{}")});
  EXPECT_EQ(said(run(sharing::change(core(), film, person("ben@example.com", "viewer"), ""))), "Sign in to share");
  server->script("POST", sharing::path(film, ""), {Knob::json(403, R"({"error":"not_allowed"})")});
  EXPECT_EQ(said(run(sharing::change(core(), film, person("ben@example.com", "viewer"), ""))),
            "Only people with full access can share");
  // After all six failures the remembered list is the same, no event was sent and the engine was
  // not woken.
  EXPECT_EQ(sharing::last(ann, film), before);
  EXPECT_EQ(changed(), 0);
  EXPECT_EQ(*pokes, 0);
}

TEST_F(Members, PathsAndFilmsOnlyHere) {
  // Letters, digits, hyphen and underscore stay, while the slash and the blank are dropped: "prj/1
  // 2-_x" becomes "prj12-_x". An id therefore can't add a segment to the path.
  EXPECT_EQ(sharing::path("prj/1 2-_x", "/remove"), "/v1/projects/prj12-_x/members/remove");
  sql("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
      "VALUES ('prj/a b', 'Odd', 'odd', '/x', '/x/c.md', 'x', 'acc')");
  // The server knows the film under its shortened id, the form in which the request asks for it.
  server->add_film("prjab", ann);
  ASSERT_TRUE(run(sharing::members(core(), "prj/a b")));
  EXPECT_EQ(sent("GET", "/v1/projects/prjab/members"), 1u);

  const std::string here = film("Here").id;
  // The total is compared at the end, so a request of any kind made for this film by the three
  // calls would be noticed.
  const std::size_t before = server->requests().size();
  EXPECT_EQ(said(run(sharing::members(core(), here))), "This film is only on this computer");
  EXPECT_EQ(said(run(sharing::change(core(), here, person("ben@example.com", "viewer"), ""))),
            "This film is only on this computer");
  auto left = run(sharing::leave(core(), here));
  ASSERT_FALSE(left);
  EXPECT_EQ(quorvella_test::refusal(left.error()), "This film is only on this computer");
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(Members, LeavingAFilm) {
  // One's own film: refused, nothing sent.
  const std::string own = shared_film();
  // The owner is recognised from the local row, before the server is asked for anything.
  const std::size_t before = server->requests().size();
  auto owned = run(sharing::leave(core(), own));
  ASSERT_FALSE(owned);
  EXPECT_EQ(quorvella_test::refusal(owned.error()), "The owner can't be changed");
  EXPECT_EQ(server->requests().size(), before);

  // Ben's film shared with Ann: the list gives her address, then the removal goes out.
  const std::string film = shared_film("viewer");
  // The doubled braces are how fmt writes a literal one. Two people are listed so that the address
  // has to be taken from the record marked "you"; taking the first would remove Ben.
  server->script("GET", sharing::path(film, ""), {Knob::json(200, fmt::format(
      R"({{"members":[{{"user_id":"{}","email":"ben@example.com","you":false,"role":"owner"}},)"
      R"({{"user_id":"{}","email":"ann@example.com","you":true,"role":"viewer"}}]}})", ben, ann))});
  server->script("POST", sharing::path(film, "/remove"), {Knob::json(200, R"({"members":[]})")});
  ASSERT_TRUE(run(sharing::leave(core(), film)));
  auto removal = server->requests().back();
  EXPECT_EQ(removal.path, sharing::path(film, "/remove"));
  EXPECT_EQ(removal.body, R"({"email":"ann@example.com"})");
  EXPECT_TRUE(sharing::ended_here(*db().read(), film).value());
  // The list is forgotten along with the film, so an offline look can't bring it back.
  EXPECT_FALSE(sharing::last(ann, film));
  EXPECT_EQ(changed(), 1);
  EXPECT_EQ(*pokes, 1);

  // Removed already: "not_member" on the list marks it without a removal.
  const std::string gone = shared_film("editor");
  // The server already counts Ann out, which is what leaving was meant to reach. It is treated as
  // success and the film is marked as ended here.
  server->script("GET", sharing::path(gone, ""), {Knob::json(404, R"({"error":"not_member"})")});
  ASSERT_TRUE(run(sharing::leave(core(), gone)));
  EXPECT_EQ(sent("POST", sharing::path(gone, "/remove")), 0u);
  EXPECT_TRUE(sharing::ended_here(*db().read(), gone).value());
  EXPECT_EQ(changed(), 1);

  // A removal that fails marks nothing.
  const std::string stays = shared_film("editor");
  server->script("GET", sharing::path(stays, ""), {Knob::json(200, fmt::format(
      R"({{"members":[{{"user_id":"{}","email":"ann@example.com","you":true}}]}})", ann))});
  server->script("POST", sharing::path(stays, "/remove"), {Knob::json(503, "{}")});
  auto failed = run(sharing::leave(core(), stays));
  ASSERT_FALSE(failed);
  EXPECT_EQ(quorvella_test::refusal(failed.error()), "Offline. Change it when you're back online.");
  // The server may still count her as a member, so the film has to stay usable here until a
  // removal has succeeded.
  EXPECT_FALSE(sharing::ended_here(*db().read(), stays).value());
  EXPECT_EQ(changed(), 0);
  // A list without this person: they're not in this film.
  server->script("GET", sharing::path(stays, ""), {Knob::json(200, R"({"members":[]})")});
  *sharing::LAST.locked() = std::nullopt;
  // The memory was emptied just before this call, because the failed attempt had read a list with
  // Ann's address in it. With that list still remembered the new, empty one might not be asked
  // for.
  auto absent = run(sharing::leave(core(), stays));
  ASSERT_FALSE(absent);
  EXPECT_EQ(quorvella_test::refusal(absent.error()), "They're not in this film");
}

TEST_F(Members, ABlankOwnAddressNeverEndsTheFilmHere) {
  // A remembered answer whose own record has an empty address: the server is asked afresh and
  // the removal goes out with the address it gives.
  const std::string film = shared_film("viewer");
  // Put straight into the memory, since the lists scripted in this test carry other addresses.
  sharing::remember(ann, film, json::parse(fmt::format(
      R"({{"members":[{{"user_id":"{}","email":"","you":true,"role":"viewer"}}]}})", ann)));
  server->script("GET", sharing::path(film, ""), {Knob::json(200, fmt::format(
      R"({{"members":[{{"user_id":"{}","email":"ann@example.com","you":true,"role":"viewer"}}]}})", ann))});
  server->script("POST", sharing::path(film, "/remove"), {Knob::json(200, R"({"members":[]})")});
  ASSERT_TRUE(run(sharing::leave(core(), film)));
  // Exactly one request for the list: the blank record was not used, and the fresh answer was
  // enough.
  EXPECT_EQ(sent("GET", sharing::path(film, "")), 1u);
  EXPECT_EQ(server->requests().back().body, R"({"email":"ann@example.com"})");
  EXPECT_TRUE(sharing::ended_here(*db().read(), film).value());

  // The server's own answer is blank too: refused, no removal, nothing marked or announced.
  const std::string stays = shared_film("editor");
  // Clears the event sent by the first departure, so the zero at the end speaks for this film
  // alone.
  changed();
  server->script("GET", sharing::path(stays, ""), {Knob::json(200, fmt::format(
      R"({{"members":[{{"user_id":"{}","email":"","you":true}}]}})", ann))});
  auto blank = run(sharing::leave(core(), stays));
  ASSERT_FALSE(blank);
  // Without an address there is nothing a removal could name, so the record counts as absent.
  // Marking the film as ended would leave Ann a member on the server and without the film here.
  EXPECT_EQ(quorvella_test::refusal(blank.error()), "They're not in this film");
  EXPECT_EQ(sent("POST", sharing::path(stays, "/remove")), 0u);
  EXPECT_FALSE(sharing::ended_here(*db().read(), stays).value());
  EXPECT_EQ(changed(), 0);
}

}  // namespace
