// "update_state" and "update_now" as the page receives them through the dispatcher, on the
// updater of a program at 1.3.0 in an installed tree, against the stand-in's feed.

#include <future>

#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "app/platform/state.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/app/update/fixture.hpp"

namespace {

using namespace quorvella_test::update;
namespace commands = quorvella_app::commands;

class UpdateCommands : public Updater {
 protected:
  void SetUp() override {
    Updater::SetUp();
    ASSERT_TRUE(state.manage(updates));
    dispatcher = std::make_unique<commands::Dispatcher>(rt, [this] { return &state; }, commands::Services{});
  }
  void TearDown() override { dispatcher.reset(); }

  quorvella_test::Got call(std::string_view name) {
    return quorvella_test::answer_of(*dispatcher, name, json::object{}, std::chrono::seconds(30));
  }

  quorvella_app::platform::State state;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(UpdateCommands, StateThenALookOnDemandThenTheRestart) {
  EXPECT_EQ(call("update_state").text, "null");
  // Nothing placed: the stand-in answers 204.
  quorvella_test::Got nothing = call("update_now");
  ASSERT_TRUE(nothing.ok) << nothing.text;
  EXPECT_EQ(nothing.text, "false");

  Feed unsigned_feed = offer("1.4.0");
  unsigned_feed.doc.erase("manifest_signature");
  serve(unsigned_feed);
  EXPECT_EQ(call("update_now").said(), "refused the feed: the feed isn't signed");
  EXPECT_EQ(archives_fetched(), 0u);
  EXPECT_EQ(call("update_state").text, "null");

  // Two at once: one download, one install, one restart into the tree's entry.
  serve(offer("1.4.0"));
  auto first = std::async(std::launch::async, [this] { return call("update_now"); });
  auto second = std::async(std::launch::async, [this] { return call("update_now"); });
  EXPECT_EQ(first.get().said(), "ok");
  EXPECT_EQ(second.get().said(), "ok");
  EXPECT_EQ(archives_fetched(), 1u);
  EXPECT_EQ(call("update_state").text, "\"1.4.0\"");
  EXPECT_EQ(current(), "versions/1.4.0");
  {
    std::lock_guard lock(relaunch_mutex);
    EXPECT_EQ(relaunched, std::vector<fs::path>{root / "current" / "quorvella"});
  }

  // Waiting: true again at once, without a request.
  const std::size_t requests = server->requests().size();
  quorvella_test::Got again = call("update_now");
  EXPECT_EQ(again.text, "true");
  EXPECT_EQ(server->requests().size(), requests);
}

TEST_F(UpdateCommands, ARestartThatCantStartSaysSoAndTheProgramGoesOn) {
  serve(offer("1.4.0"));
  relaunch_works = false;
  EXPECT_EQ(call("update_now").said(), up::couldnt_restart);
  EXPECT_EQ(call("update_state").text, "\"1.4.0\"");
  // It may be asked again once the restart can start.
  relaunch_works = true;
  EXPECT_EQ(call("update_now").text, "true");
  std::lock_guard lock(relaunch_mutex);
  EXPECT_EQ(relaunched.size(), 2u);
}

}  // namespace
