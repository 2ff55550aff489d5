/*
 * Feeds a film room presence and cursor messages as JSON, then checks the devices it holds and the
 * events it publishes. The fixture's here and cur, with the room's bye and empty, change a map of
 * devices keyed by "d"; tell_people and tell_cursors turn that state into hub events. A receiver
 * on the same hub hands those events back on the test's own thread. Reading drains the receiver,
 * so a count of one holds only if earlier events were taken first.
 */
#include "core/sync/film/room.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/core/repo/fixture.hpp"
#include "tests/support/command.hpp"

namespace {

namespace film = quorvella_core::sync::film;
namespace hub = quorvella_core::hub;
namespace events = quorvella_core::hub::events;

const std::string ana = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string ben = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string me = "cccccccc-0000-4000-8000-000000000003";

boost::json::value parsed(const std::string& text) { return quorvella_base::json::parse_strict(text).value(); }

// `rest` is spliced in after the tab object, so it must start with its own comma. For ana and "d1"
// the name is "aaa" and the tab is "t-d1".
std::string member(const std::string& u, const std::string& d, const std::string& rest = {}) {
  return fmt::format(R"({{"u":"{}","d":"{}","name":"{}","tab":{{"id":"t-{}","media":"video"}}{}}})", u, d,
                     u.substr(0, 3), d, rest);
}

struct Room : quorvella_test::Repo {
  hub::Hub events_hub;
  // Members are initialised in declaration order: the hub must come before this subscription and
  // before the room that holds on to it.
  hub::Receiver<hub::AppEvent> rx = events_hub.subscribe();
  film::Room room{"film-1", me, db(), events_hub};

  bool here(const std::string& text) { return room.here(parsed(text)); }
  void cur(const std::string& text) { room.cur(parsed(text)); }

  // The events sent so far (they are sent at once, on this thread).
  std::vector<hub::AppEvent> sent() {
    std::vector<hub::AppEvent> out;
    while (auto r = rx.try_recv())
      if (auto* e = std::get_if<hub::AppEvent>(&*r)) out.push_back(*e);
    return out;
  }
  std::vector<hub::HerePerson> told_people() {
    room.tell_people();
    auto all = sent();
    // EXPECT rather than ASSERT, since ASSERT returns nothing and can't be used in a function with
    // a result; the check for empty below then keeps back() off an empty vector.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::vector<hub::HerePerson>{} : all.back().get_if<events::PeopleHere>()->people;
  }
  std::vector<hub::LiveCursor> told_cursors() {
    room.tell_cursors();
    auto all = sent();
    // No event at all is a valid answer here: it means no cursor changed since the last telling.
    if (all.empty()) return {};
    EXPECT_EQ(all.size(), 1u);
    return all.back().get_if<events::Cursors>()->cursors;
  }
};

TEST_F(Room, MembersAreReadWithTheirDefaults) {
  // This user's own devices stay out, whatever their "d".
  EXPECT_FALSE(here(member(me, "d1")));
  // The room's own user can change while it lives: ana is refused while she is "you", and taken
  // again below once it is `me`.
  room.set_you(ana);
  EXPECT_FALSE(here(member(ana, "d2")));
  room.set_you(me);
  EXPECT_FALSE(here(R"({"u":3,"d":"d3"})"));
  EXPECT_FALSE(here(R"({"u":"x","d":null})"));
  EXPECT_TRUE(room.macs().empty());

  // 7 gives 1 while 5 stays 5, which fits a remainder by 6; a negative, a fraction or a text falls
  // back to 0.
  const std::vector<std::pair<std::string, int>> colours = {{"7", 1}, {"5", 5}, {"-1", 0}, {"2.5", 0}, {R"("red")", 0}};
  for (const auto& [colour, want] : colours) {
    ASSERT_TRUE(here(member(ana, "d1", R"(,"colour":)" + colour)));
    EXPECT_EQ(room.macs().at("d1").colour, want) << colour;
  }
  // A tab without an id, or with an empty one, is no tab; a media other than "video" is images.
  const std::vector<std::pair<std::string, std::optional<std::string>>> tabs = {
      {R"({"id":"t1","media":"Video","canvas":true,"label":"One"})", "images"},
      {R"({"id":"t1","media":"video","canvas":"yes"})", "video"},
      {R"({"id":"","media":"video"})", std::nullopt},
      {R"({"media":"video"})", std::nullopt},
      {"null", std::nullopt},
      {R"("t1")", std::nullopt},
  };
  for (const auto& [tab, media] : tabs) {
    ASSERT_TRUE(here(fmt::format(R"({{"u":"{}","d":"d1","tab":{},"c":""}})", ana, tab)));
    const film::Mac& mac = room.macs().at("d1");
    ASSERT_EQ(mac.tab.has_value(), media.has_value()) << tab;
    if (media) {
      EXPECT_EQ(mac.tab->media, *media) << tab;
    }
    // This message has no name, and the "aaa" from the colour rounds isn't kept: a new message
    // replaces what the device said before.
    EXPECT_EQ(mac.name, "");
    EXPECT_EQ(mac.place, "");  // the empty place is a place
  }
  EXPECT_TRUE(room.macs().at("d1").place);
  EXPECT_TRUE(here(member(ana, "d1")));
  EXPECT_FALSE(room.macs().at("d1").place);
  const auto& first = room.macs().at("d1");
  // Accepted messages are counted: 5 colours, 6 tabs and the one just above make 12. The four
  // refused at the top took no number, so the first accepted one is 1.
  EXPECT_EQ(first.since, 1u);
  EXPECT_EQ(first.seen, 12u);
}

TEST_F(Room, APersonWithTwoDevicesIsListedOnceWhereTheFirstArrived) {
  // Arrival decides the order and the latest message decides the details: d5 puts Ana ahead of
  // Ben, though d9, which describes her, came after him.
  ASSERT_TRUE(here(member(ana, "d5", R"(,"c":"canvas:1")")));
  ASSERT_TRUE(here(member(ben, "d2")));
  ASSERT_TRUE(here(fmt::format(R"({{"u":"{}","d":"d9","name":"Ana on the laptop","colour":4,
                                    "tab":{{"id":"t9","media":"images","label":"Nine"}}}})",
                               ana)));
  ASSERT_TRUE(here(R"({"u":"no-tab","d":"d7"})"));  // in the room, not present
  auto people = told_people();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].user_id, ana);
  EXPECT_EQ(people[0].name, "Ana on the laptop");  // the device heard from last
  EXPECT_EQ(people[0].colour, 4);
  EXPECT_EQ(people[0].tab->id, "t9");
  // d5 is at canvas:1, but a person's fields come from one device and aren't merged, and d9 named
  // no place.
  EXPECT_FALSE(people[0].place);
  EXPECT_EQ(people[1].user_id, ben);
  // A photo only when its file is here.
  EXPECT_FALSE(people[0].photo_url);
  std::filesystem::create_directories(dir / "people");
  quorvella_test::write_file(dir / "people" / (ana + ".img"), "jpeg");
  // No message came in between, so the file is looked for at each telling. Its bytes aren't a real
  // picture: being there is enough.
  EXPECT_EQ(told_people()[0].photo_url, fmt::format("quorvella://localhost/people/{}/photo", ana));

  // The laptop leaves: Ana stays, shown by her first device; its cursor goes without a place.
  cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d9","c":"canvas:1","x":1,"y":2,"s":[]}})", ana));
  // This also takes the pending change, so the next telling holds just what the departure causes.
  EXPECT_EQ(told_cursors().size(), 1u);
  EXPECT_TRUE(room.bye("d9"));
  EXPECT_FALSE(room.bye("d9"));
  people = told_people();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].user_id, ana);
  EXPECT_EQ(people[0].tab->id, "t-d5");
  EXPECT_EQ(people[0].place, "canvas:1");
  auto cursors = told_cursors();
  ASSERT_EQ(cursors.size(), 1u);
  EXPECT_EQ(cursors[0].mac, "d9");
  // The device has left the map, so there is no user to name; its id alone says which cursor to
  // remove.
  EXPECT_EQ(cursors[0].user_id, "");
  EXPECT_FALSE(cursors[0].place);

  // Both of Ana's devices gone and one back: she comes after Ben.
  EXPECT_TRUE(room.bye("d5"));
  // A returning device counts as a new arrival, so its earlier first place is not remembered.
  ASSERT_TRUE(here(member(ana, "d5")));
  people = told_people();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].user_id, ben);
  EXPECT_EQ(people[1].user_id, ana);
}

TEST_F(Room, CursorsAreTakenOnlyWhenTheyCanBeShown) {
  ASSERT_TRUE(here(member(ana, "d1", R"(,"colour":2)")));
  ASSERT_TRUE(here(member(ben, "d2")));
  sent();
  // An unknown device, this user's own and a message without a device change nothing.
  cur(R"({"t":"cur","u":"x","d":"d8","c":"p","x":1,"y":1})");
  // d1 is Ana's known device, but "u" is this user, and that is enough to drop the message.
  cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d1","c":"p","x":1,"y":1}})", me));
  cur(R"({"t":"cur","u":"x","c":"p","x":1,"y":1})");
  EXPECT_TRUE(told_cursors().empty());

  std::string ids;
  for (int i = 0; i < 70; ++i) ids += fmt::format(R"({}"n{}")", i == 0 ? "" : ",", i);
  cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d1","c":"canvas:1","x":10,"y":-2.5,"s":[7,{}]}})", ana, ids));
  cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d2","c":"canvas:1","x":0.5,"y":1}})", ben));
  auto cursors = told_cursors();
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0].mac, "d1");
  EXPECT_EQ(cursors[0].colour, 2);
  EXPECT_EQ(cursors[0].place, "canvas:1");
  EXPECT_EQ(cursors[0].x, 10);
  EXPECT_EQ(cursors[0].y, -2.5);
  ASSERT_EQ(cursors[0].sel.size(), 64u);  // the first 64 texts; the number is skipped
  EXPECT_EQ(cursors[0].sel.front(), "n0");
  // n63 and not n62: the skipped number doesn't use up one of the 64 slots.
  EXPECT_EQ(cursors[0].sel.back(), "n63");
  EXPECT_TRUE(cursors[1].sel.empty());

  // A coordinate that isn't a number, or isn't finite, or no place: the cursor goes.
  for (const char* bad : {R"("x":10,"y":"5","c":"p")", R"("x":1e999,"y":1,"c":"p")", R"("x":1,"y":-1e999,"c":"p")",
                                 R"("x":1,"y":1,"c":3)", R"("x":1,"c":"p")"}) {
    // Each round first sets a good cursor and takes its event, so that the bad message has
    // something to remove. 1e999 is valid JSON text but too large for a double.
    cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d1","c":"p","x":1,"y":1}})", ana));
    told_cursors();
    cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d1",{}}})", ana, bad));
    cursors = told_cursors();
    // Ben's cursor is still set but didn't change, so it isn't told again.
    ASSERT_EQ(cursors.size(), 1u) << bad;
    EXPECT_FALSE(cursors[0].place) << bad;
    EXPECT_EQ(cursors[0].x, 0) << bad;
    // Unlike after a bye, the device is still in the room, so its user is known.
    EXPECT_EQ(cursors[0].user_id, ana) << bad;
    EXPECT_FALSE(room.macs().at("d1").cursor) << bad;
  }
}

TEST_F(Room, EmptyingTellsTheCursorsThenNobody) {
  room.empty();
  EXPECT_TRUE(sent().empty());  // nobody was there: nothing
  for (const char* d : {"d1", "d2", "d3"}) ASSERT_TRUE(here(member(ana, d)));
  cur(fmt::format(R"({{"t":"cur","u":"{}","d":"d2","c":"p","x":1,"y":1}})", ana));
  room.empty();
  auto all = sent();
  ASSERT_EQ(all.size(), 2u);
  const auto* cursors = all[0].get_if<events::Cursors>();
  ASSERT_TRUE(cursors);
  EXPECT_EQ(cursors->project_id, "film-1");
  // Three entries though only d2 had a cursor: emptying clears the cursor of each device that was
  // there, before the empty list of people goes out.
  ASSERT_EQ(cursors->cursors.size(), 3u);
  for (const auto& c : cursors->cursors) EXPECT_FALSE(c.place);
  const auto* people = all[1].get_if<events::PeopleHere>();
  ASSERT_TRUE(people);
  EXPECT_TRUE(people->people.empty());
  EXPECT_TRUE(room.macs().empty());
}

}  // namespace
