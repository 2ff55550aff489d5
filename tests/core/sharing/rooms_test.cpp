// Two people on one server: an invitation lets the other person list the film's members and
// into its room; a removal closes their room and rings their doorbell.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/sharing/members.hpp"
#include "core/sync/live/socket.hpp"
#include "tests/core/sharing/sharing_fixture.hpp"

namespace {

namespace sharing = quorvella_core::sharing;
namespace live = quorvella_core::sync::live;
namespace json = boost::json;
using quorvella_test::ann;
using quorvella_test::ben;
using Message = live::Socket::Message;

// Plays two people against one test server: changes to the film's members go out through core(),
// while ben's sockets are opened with his own token. A socket opened with no tail is his doorbell,
// and one opened on "/film?p=" is a film's room. Each change is followed by reading the doorbell,
// whose messages must be taken in the order they were sent, since a skipped read would shift the
// comparisons after it.
class Rooms : public quorvella_test::SharingTest {
 protected:
  live::Opened open(const std::string& tail) {
    live::Settings s{"0.4.5", server->ca_file().string()};
    net_headers = {{"authorization", "Bearer " + server->token_for(ben)}};
    return run(live::connect(*live::ws_url(server->base()) + tail, net_headers, s));
  }
  // The next text or close, skipping what the room says of its people meanwhile.
  Message next(live::Socket& s, std::string_view want_prefix = "") {
    // Reads at most 20 messages, so a talkative room cannot keep the test here forever; after that
    // an empty Message goes back. An empty prefix accepts the first text.
    for (int i = 0; i < 20; ++i) {
      Message m = run(s.read());
      if (m.kind != Message::Kind::text || m.data.starts_with(want_prefix)) return m;
    }
    return {};
  }
  quorvella_core::sync::net::Headers net_headers;
};

TEST_F(Rooms, AnInvitationOpensTheRoomAndARemovalClosesIt) {
  const std::string film = account_film(nullptr);
  server->add_film(film, ann);
  auto bell = open("");
  ASSERT_TRUE(bell) << bell.error().debug();
  EXPECT_EQ(next(*bell.value()).data, R"({"t":"hello"})");
  const std::string room = "/film?p=" + film;
  auto refused = open(room);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().status());
  // The refusal comes as an HTTP status while connecting, so there is no socket to read from.
  EXPECT_EQ(refused.error().status()->status, 403);

  ASSERT_TRUE(run(sharing::change(core(), film, json::object{{"email", "ben@example.com"}, {"role", "viewer"}}, "")));
  const std::string rang = fmt::format(R"({{"t":"people","p":"{}"}})", film);
  EXPECT_EQ(next(*bell.value()).data, rang);
  // His films changed: his account moves on, so that his program pulls it.
  EXPECT_EQ(next(*bell.value()).data, R"({"t":"user","h":1})");
  // Ben lists the film's members himself.
  auto as_ben = std::make_shared<quorvella_test::ServiceEngine>(engine->transport,
                                                                std::make_shared<quorvella_test::ServerToken>(*server, ben));
  // Copies the context and swaps only the engine, whose token is ben's. The server tells people
  // apart by token, so "you" is now true on his row and false on the owner's.
  sharing::Context bens = core();
  bens.engine = as_ben;
  sharing::Asking listed = run(sharing::ask(bens, "GET", sharing::path(film, ""), std::nullopt));
  ASSERT_TRUE(std::holds_alternative<json::value>(listed));
  const json::array& members = std::get<json::value>(listed).at("members").as_array();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].at("email"), "ben@example.com");
  EXPECT_EQ(members[1].at("you"), true);
  EXPECT_EQ(members[1].at("role"), "viewer");
  EXPECT_EQ(members[0].at("you"), false);

  auto admitted = open(room);
  ASSERT_TRUE(admitted) << admitted.error().debug();
  ASSERT_TRUE(run(sharing::change(core(), film, json::object{{"email", "ben@example.com"}}, "/remove")));
  // The room's texts are JSON and cannot start with this byte, so next() passes over them all and
  // returns only at the close.
  Message closed = next(*admitted.value(), "\x01");
  EXPECT_EQ(closed.kind, Message::Kind::close);
  EXPECT_EQ(closed.code, 4004);
  EXPECT_EQ(next(*bell.value()).data, rang);
  // The number goes from 1 to 2: the removal moves his account on just as the invitation did.
  EXPECT_EQ(next(*bell.value()).data, R"({"t":"user","h":2})");
  // Out again: the room refuses him.
  auto again = open(room);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status()->status, 403);
}

TEST_F(Rooms, AnUnknownAddressIsTakenUpAtItsFirstSignIn) {
  const std::string film = account_film(nullptr);
  server->add_film(film, ann);
  const std::string cy = "cccccccc-0000-4000-8000-000000000003";
  auto invited = run(sharing::change(core(), film, json::object{{"email", "cy@example.com"}, {"role", "editor"}}, ""));
  ASSERT_TRUE(invited);
  // Nobody has signed in with this address yet, so the member is listed as invited.
  EXPECT_EQ(invited.value().at("members").as_array()[1].at("invited"), true);
  (void)server->session_for(cy, "Cy@example.com", std::string("Cy"));
  auto listed = run(sharing::members(core(), film));
  ASSERT_TRUE(listed);
  const json::array& members = listed.value().at("members").as_array();
  // The sign-in spells the address with a capital C and still matches the invitation. There are
  // still two members, so the invited row became the person's own and kept its editor role.
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].at("user_id"), json::value(cy));
  EXPECT_EQ(members[1].at("role"), "editor");
}

}  // namespace
