/*
 * Runs the updater from the look at a feed through its checks, download, install and restart,
 * against the fixture's scripted server. Besides the outcome, the tests check what is left behind:
 * the "current" link, the file with the newest date seen, the requests made and the time of the
 * next look. Time moves only when a test moves it, and the schedule is read under its lock. The
 * last two tests go without the fixture: one reads the date file alone, the other runs the
 * periodic ticks with a hub.
 */
#include "app/update/updates.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "app/platform/state.hpp"
#include "core/update/install.hpp"
#include "tests/app/update/fixture.hpp"

namespace {

using namespace quorvella_test::update;

TEST_F(Updater, InstallsANewerVersionAndRestartsIntoTheTreesEntry) {
  serve(offer("1.4.0"));
  auto got = *rt.wait(up::now(updates));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got.value());
  EXPECT_EQ(updates->ready(), "1.4.0");
  EXPECT_EQ(current(), "versions/1.4.0");
  EXPECT_EQ(t::run("'" + (root / "current" / "quorvella").string() + "'"), "1.4.0\n");
  // The feed's published date, 100 by default in offer, is stored as plain decimal text.
  EXPECT_EQ(t::read_text(seen), "100");
  ASSERT_EQ(relaunched, std::vector<fs::path>{root / "current" / "quorvella"});
  const auto requests = server->requests();
  // The feed comes first and then the archive; the two Accept headers below tell them apart.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("accept"), "application/octet-stream");
  // Waiting: answered at once, no request, the schedule as it was.
  const auto last = updates->schedule.locked()->last_look;
  auto again = *rt.wait(up::now(updates));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again.value());
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_EQ(updates->schedule.locked()->last_look, last);
  // While a version waits for its restart no further look falls due, even 100 hours on.
  EXPECT_FALSE(updates->schedule.locked()->due(clock + std::chrono::hours(100)));
}

// The deployment signs the archive's address as a browser writes it back; the feed may write it
// another way (scheme in capitals, a dot segment) and the update still installs.
TEST_F(Updater, AFeedSignedOverTheSerialisedAddressInstalls) {
  Feed f = offer("1.4.0");
  const std::string serialised = server->base() + "/v1/updates/demo/quorvella-1.4.0.tar.gz";
  // Cuts the five letters of "https" from the server's address and puts capitals in their place;
  // the "/./" is the dot segment. Both spellings lead to the same archive.
  const std::string written = "HTTPS" + server->base().substr(5) + "/v1/updates/./demo/quorvella-1.4.0.tar.gz";
  json::object& platform = f.doc["platforms"].as_object()["linux-x86_64"].as_object();
  platform["url"] = written;
  // Written out by hand rather than through manifest_text, so the test also pins the exact layout
  // that is signed: a heading, then one name=value line each, with a line break after the last.
  const std::string manifest = "quorvella-update-manifest-v1\nchannel=demo\npublished=100\nversion=1.4.0\nurl=" +
                               serialised + "\nsignature=" + std::string(platform["signature"].as_string()) + "\n";
  f.doc["manifest_signature"] = quorvella_base::base64(t::sign(keys, manifest));
  serve(f);
  auto got = *rt.wait(up::now(updates));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got.value());
  EXPECT_EQ(updates->ready(), "1.4.0");
  EXPECT_EQ(current(), "versions/1.4.0");
}

TEST_F(Updater, TwoLooksAtOnceDownloadOnce) {
  serve(offer("1.4.0"));
  // Both looks are started before either result is awaited, so they overlap. The second must end
  // with the version the first installed instead of fetching it again.
  auto a = boost::asio::co_spawn(rt.executor(), up::look(updates), boost::asio::use_future);
  auto b = boost::asio::co_spawn(rt.executor(), up::look(updates), boost::asio::use_future);
  EXPECT_EQ(std::get<u::LookOutcome::Ready>(a.get().v).version, "1.4.0");
  EXPECT_EQ(std::get<u::LookOutcome::Ready>(b.get().v).version, "1.4.0");
  EXPECT_EQ(archives_fetched(), 1u);
}

TEST_F(Updater, NothingNewerAndNoContent) {
  // The stand-in answers 204 while no feed is placed in its folder.
  auto got = *rt.wait(up::now(updates));
  ASSERT_TRUE(got) << got.error();
  // False means that nothing newer was found, which is different from an error.
  EXPECT_FALSE(got.value());
  // An answer without a feed carries no date, so none is written.
  EXPECT_FALSE(fs::exists(seen));
  auto s = updates->schedule.locked();
  // The clock hasn't moved since the look, so these are the two sides of the normal hour between
  // looks: not due after 3599 s, due after 3600 s.
  EXPECT_FALSE(s->due(clock + std::chrono::seconds(3599)));
  EXPECT_TRUE(s->due(clock + std::chrono::seconds(3600)));
}

TEST_F(Updater, OlderOrPreReleaseVersionsAreNothingButRaiseTheDate) {
  // A pre-release comes before its release, so 1.3.0-beta.1 is older than the running 1.3.0.
  for (const char* v : {"1.2.0", "1.3.0-beta.1"}) {
    // Both feeds are dated 150. The second is as old as the date already seen, and an equal date
    // is still accepted.
    serve(offer(v, 150));
    EXPECT_TRUE(std::holds_alternative<u::LookOutcome::Nothing>(look().v)) << v;
    EXPECT_EQ(t::read_text(seen), "150");
  }
  EXPECT_EQ(archives_fetched(), 0u);
  EXPECT_EQ(current(), "versions/1.3.0");
}

TEST_F(Updater, RefusedFeedsChangeNothingAlsoAfterARestart) {
  fs::create_directories(seen.parent_path());
  // Seeds the newest date seen. Offers default to 100, which passes as equal, so just the case
  // dated 99 is refused for its age.
  t::write_text(seen, "100");
  struct Case {
    std::string name;
    std::function<Feed()> make;
    std::string text;
  };
  const std::vector<Case> cases{
      {"unsigned",
       [&] {
         Feed f = offer("1.4.0");
         f.doc.erase("manifest_signature");
         return f;
       },
       "refused the feed: the feed isn't signed"},
      {"url edited",
       [&] {
         Feed f = offer("1.4.0");
         f.doc["platforms"].as_object()["linux-x86_64"].as_object()["url"] =
             server->base() + "/v1/updates/demo/quorvella-1.4.0.tar.gz?x";
         return f;
       },
       "refused the feed: the feed's signature doesn't match"},
      {"another key",
       [&] {
         // Swapped for the length of offer, so the archive and the manifest are both signed with
         // the second set. The swap back matters because make_updates hands keys.key to the next
         // updater.
         std::swap(keys, other);
         Feed f = offer("1.4.0");
         std::swap(keys, other);
         return f;
       },
       "refused the feed: the feed's signature doesn't match"},
      {"channel", [&] { return offer("1.4.0", 100, "Demo"); }, "refused the feed: the feed is for channel 'Demo'"},
      {"older", [&] { return offer("1.4.0", 99); },
       "refused the feed: the feed is older than one already seen (published 99, seen 100)"},
      {"bad version", [&] { return offer("x.y"); }, "refused the feed: a version that can't be read: x.y"},
  };
  for (const Case& c : cases) {
    serve(c.make());
    // The first pass uses the updater at hand, the second a fresh one that knows just what the
    // date file tells it. A refusal must not depend on what was held in memory.
    for (int start = 0; start < 2; ++start) {
      if (start == 1) updates = make_updates();  // a new process, the same date file
      // Far more than the 900 s pause after a failure. Had this look not been recorded, the one
      // before it would make the schedule due already, and the check at 899 s would fail.
      clock += std::chrono::seconds(10000);
      EXPECT_EQ(failed_text(look()), c.text) << c.name;
      EXPECT_EQ(t::read_text(seen), "100") << c.name;
      EXPECT_EQ(current(), "versions/1.3.0") << c.name;
      auto s = updates->schedule.locked();
      // A failed look is tried again after 900 s, sooner than the 3600 s that follow a look which
      // found nothing.
      EXPECT_FALSE(s->due(clock + std::chrono::seconds(899))) << c.name;
      EXPECT_TRUE(s->due(clock + std::chrono::seconds(900))) << c.name;
    }
  }
  EXPECT_EQ(archives_fetched(), 0u);
  EXPECT_FALSE(updates->ready());
}

TEST_F(Updater, ArchiveFailuresLeaveTheTree) {
  struct Case {
    std::string name;
    std::function<void(Feed&)> edit;
    std::string text;
  };
  const std::vector<Case> cases{
      {"a flipped byte", [](Feed& f) { f.archive[f.archive.size() / 2] ^= 1; },
       "the downloaded update's signature doesn't match"},
      {"not found", [](Feed&) {}, "Download request failed with status: 404"},
  };
  for (const Case& c : cases) {
    Feed f = offer("1.4.0");
    c.edit(f);
    serve(f);
    // Has to follow serve, which scripts a good answer for the same address.
    if (c.name == "not found") server->script("GET", "/v1/updates/demo/quorvella-1.4.0.tar.gz", {Knob::empty(404)});
    EXPECT_EQ(failed_text(look()), c.text) << c.name;
    EXPECT_EQ(current(), "versions/1.3.0") << c.name;
    // No folder for the new version may remain, not even a partly filled one.
    EXPECT_FALSE(fs::exists(root / "versions" / "1.4.0")) << c.name;
    EXPECT_EQ(t::read_text(seen), "100") << c.name;  // accepted before the download
  }
}

TEST_F(Updater, LooksInFlightWhenTheRunTimeStopsEndQuietly) {
  Knob held = Knob::json(200, "{}");
  // The server keeps its answer back, so the first look stays in flight until the run-time is
  // stopped.
  held.hold = true;
  server->script("GET", feed_path, {held});
  // A run-time of the test's own, because stopping it is what is tested and the fixture's must
  // last until the end.
  auto own = std::make_unique<quorvella_core::runtime::Runtime>(2);
  {
    auto mine = std::make_shared<up::Updates>(*own, updates->config, u::Timing{}, [this] { return clock; }, nullptr);
    // One look waits for the feed holding the permit, the other for the permit; only their
    // frames hold the updater now, as in the program once its state has gone.
    boost::asio::co_spawn(own->executor(), up::look(mine), boost::asio::detached);
    boost::asio::co_spawn(own->executor(), up::look(mine), boost::asio::detached);
    while (server->count("GET", feed_path) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Nothing visible tells when the second look has reached its wait for the permit, so it is
    // simply given time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The stopped run-time drops both frames; the permit goes back to nobody.
  own.reset();
  // Still one request: the second look ended without ever asking for the feed.
  EXPECT_EQ(server->count("GET", feed_path), 1u);
}

TEST_F(Updater, ARelaunchThatCantStartKeepsRunning) {
  serve(offer("1.4.0"));
  relaunch_works = false;
  auto got = *rt.wait(up::now(updates));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), up::couldnt_restart);
  // The install had succeeded before the restart failed, so the version stays ready and the
  // restart can be asked for again.
  EXPECT_EQ(updates->ready(), "1.4.0");
}

TEST_F(Updater, ACopyOutsideATreeFailsTheInstall) {
  fs::create_directories(dir / "build");
  t::write_text(dir / "build" / "quorvella", "x", 0755);
  up::Config c = updates->config;
  // Only the program's path differs from the fixture's settings. It has no "versions" folder above
  // it, so there is no tree to install into.
  c.program = dir / "build" / "quorvella";
  updates = std::make_shared<up::Updates>(rt, c, u::Timing{}, [this] { return clock; }, nullptr);
  serve(offer("1.4.0"));
  // The feed itself is good, so the look fails because of the tree. Just part of the message is
  // compared.
  EXPECT_NE(failed_text(look()).find("isn't in an installed tree"), std::string::npos);
  EXPECT_EQ(current(), "versions/1.3.0");
}

TEST_F(Updater, NoHostFailsTheBuild) {
  up::Config c = updates->config;
  c.host = "";
  updates = std::make_shared<up::Updates>(rt, c, u::Timing{}, [this] { return clock; }, nullptr);
  EXPECT_EQ(failed_text(look()), "this build names no update host");
  c.host = "http://example.com";
  updates = std::make_shared<up::Updates>(rt, c, u::Timing{}, [this] { return clock; }, nullptr);
  EXPECT_EQ(failed_text(look()), "the update host http://example.com isn't https");
  // Both hosts are refused before anything is sent.
  EXPECT_TRUE(server->requests().empty());
}

TEST(UpdateSeen, ReadsADecimalOrNothing) {
  quorvella_test::TempDir dir;
  const fs::path f = dir / "update-feed-seen";
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // The whole text must be one number, with white space allowed around it: " 100\n" gives 100, "1
  // 2" gives nothing. The last case is one more than the largest 64-bit signed value,
  // 9223372036854775807, and must give nothing rather than wrap round.
  for (const Case& c : {Case{" 100\n", 100}, Case{"-5", -5}, Case{"+7", 7}, Case{"abc", {}}, Case{"", {}},
                        Case{"1 2", {}}, Case{"9223372036854775808", {}}}) {
    t::write_text(f, c.text);
    EXPECT_EQ(up::read_seen(f), c.want) << c.text;
  }
  // A missing file and no path at all both read as nothing seen yet.
  EXPECT_EQ(up::read_seen(dir / "none"), std::nullopt);
  EXPECT_EQ(up::read_seen(std::nullopt), std::nullopt);
}

TEST(UpdateTicks, LooksWhenDueAndFollowsTheSyncState) {
  // The ticks read this clock on the run-time's threads, as long as those run: it outlives them.
  std::atomic<std::int64_t> now_s{0};
  quorvella_core::runtime::Runtime rt;
  quorvella_app::platform::State state;
  u::Timing fast;
  // Only the pause between ticks is shortened. The delays before a look are measured on now_s,
  // which stands still until the test sets it.
  fast.tick = std::chrono::milliseconds(1);
  // No host: every look fails at once and is recorded.
  auto updates = up::start(state, rt, up::Config{}, nullptr, fast,
                           [&] { return u::Instant(std::chrono::seconds(now_s.load())); });
  quorvella_core::hub::Hub hub;
  up::attach(state, hub);
  // Copies the time out while the lock is held. The lock ends with the expression, so the polling
  // below doesn't shut out the ticks.
  auto looked = [&] { return updates->schedule.locked()->last_look; };
  // Nothing before the first delay, whatever the ticks.
  for (int i = 0; i < 50 && !looked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock still reads 0, so the first delay can't have passed, however many ticks have run.
  EXPECT_FALSE(looked());
  // "update" asks for a look at the next tick, before 20 s.
  now_s = 5;
  hub.send(quorvella_core::hub::events::SyncStatus{quorvella_core::sync::worker::SyncState::Update, 0, {}});
  while (!looked()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(*looked(), u::Instant(std::chrono::seconds(5)));
  EXPECT_TRUE(updates->schedule.locked()->sync_says_update);
  // While it says "update", the next look is 300 s on.
  now_s = 305;
  while (*looked() != u::Instant(std::chrono::seconds(305))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A second attach keeps the first hub; a waiting update is announced on it.
  updates->schedule.locked()->waiting = "1.4.0";
  // Subscribed before the second attach, since the announcement is sent during that call.
  auto rx = hub.subscribe();
  quorvella_core::hub::Hub second;
  up::attach(state, second);
  // This doesn't wait, so the event must already be on the first hub when attach returns.
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  const auto* event = std::get_if<quorvella_core::hub::AppEvent>(&*got);
  ASSERT_NE(event, nullptr);
  const auto* ready = event->get_if<quorvella_core::hub::events::UpdateReady>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->version, "1.4.0");
}

}  // namespace
