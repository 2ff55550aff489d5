// The frame around every film tool call: read or write, the edit right, the idempotency ledger
// and what a failed completion leaves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/film/results.hpp"
#include "tests/core/film/tools_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace json = boost::json;
using quorvella_test::FilmTools;

class FilmDispatch : public FilmTools {
 protected:
  // q joins columns with "|" and rows with ",", and gives an empty string when there are no rows.
  std::string ledger() const { return q("SELECT tool_use_id, tool, state FROM tool_calls ORDER BY tool_use_id"); }
  std::string outbox() const { return q("SELECT count(*) FROM sync_outbox"); }
  std::string liked_at(const std::string& image) const {
    // An image not liked reads "-", which can't be confused with the empty answer for an image
    // that isn't there.
    return q(fmt::format("SELECT IFNULL(liked_at, '-') FROM images WHERE id = '{}'", image));
  }
};

TEST_F(FilmDispatch, NamesMatchExactlyAndUnknownOnesLeaveNoRow) {
  // Wrong case, a trailing space, no name, a lost underscore and a name that isn't a tool. All
  // five use one call id, which would be refused as reused if an unknown name reserved it.
  for (const char* name : {"Like_image", "like_image ", "", "likeimage", "generate_now"}) {
    EXPECT_EQ(refused(name, js(R"({"image_id": "img_1"})"), "pi:c:t1:1"), fmt::format("rejected: unknown tool {}", name));
  }
  EXPECT_EQ(ledger(), "");
  // Unknown names are reads: a viewer hears the same.
  viewer();
  EXPECT_EQ(refused("Like_image", nullptr, "pi:c:t1:1"), "rejected: unknown tool Like_image");
}

TEST_F(FilmDispatch, AWriteDeliveredAgainAnswersItsStoredResultAndWritesNothing) {
  const std::string run_id = run(f.id, f.s01);
  const std::string img = image(f.id, run_id, f.s01);
  auto first = call("like_image", js(fmt::format(R"({{"image_id": "{}", "liked": true}})", img)), "pi:c:t1:a");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first.value(), js(fmt::format(R"({{"kind": "json", "value": {{"image_id": "{}", "liked": true, "ok": true}}}})", img)));
  // The order counts as well: the activity goes out before the changes the write causes.
  EXPECT_EQ(events(), (std::vector<std::string>{"assistant_activity", "run_changed", "canvas_changed"}));
  EXPECT_EQ(q("SELECT state, result_json FROM tool_calls"),
            fmt::format(R"(done|{{"kind":"json","value":{{"image_id":"{}","liked":true,"ok":true}}}})", img));

  // Keys in another order are the same arguments: one hash, the stored result, nothing else.
  sql(fmt::format("UPDATE images SET liked_at = NULL WHERE id = '{}'", img));
  // Counted after the like was taken back by hand, so only the second delivery could change it.
  const std::string sent = outbox();
  auto again = call("like_image", js(fmt::format(R"({{"liked": true, "image_id": "{}"}})", img)), "pi:c:t1:a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(events(), std::vector<std::string>{"assistant_activity"});
  // The replay answers "liked": true from the ledger while the image stays as the reset left it,
  // which shows that the tool didn't run.
  EXPECT_EQ(liked_at(img), "-");
  EXPECT_EQ(outbox(), sent);

  // Anything else under that id is refused, a changed number included.
  const std::string reused = "rejected: A tool call ID was reused for a different turn, tool, or arguments";
  // The arguments are compared as JSON and not by their meaning, so 1 in place of true makes a
  // different call.
  EXPECT_EQ(refused("like_image", js(fmt::format(R"({{"image_id": "{}", "liked": 1}})", img)), "pi:c:t1:a"), reused);
  // The arguments are those first sent; the tool's name alone makes this a reuse.
  EXPECT_EQ(refused("present_options", js(fmt::format(R"({{"image_id": "{}", "liked": true}})", img)), "pi:c:t1:a"),
            reused);
  EXPECT_EQ(ledger(), "pi:c:t1:a|like_image|done");

  // Without a call id a write runs every time.
  ASSERT_TRUE(call("like_image", js(fmt::format(R"({{"image_id": "{}"}})", img))));
  ASSERT_TRUE(call("like_image", js(fmt::format(R"({{"image_id": "{}"}})", img))));
  // Throws away the events of the two calls above, so the next check sees those of one call.
  events();
  ASSERT_TRUE(call("like_image", js(fmt::format(R"({{"image_id": "{}"}})", img))));
  // The image is liked already, yet the write runs again and announces its changes in full.
  EXPECT_EQ(events(), (std::vector<std::string>{"assistant_activity", "run_changed", "canvas_changed"}));
  EXPECT_EQ(ledger(), "pi:c:t1:a|like_image|done");
}

TEST_F(FilmDispatch, AWriteRefusedForAnArgumentKeepsItsReservation) {
  // args null: every argument is absent.
  EXPECT_EQ(refused("like_image", nullptr, "pi:c:t1:b"), "rejected: pass image_id");
  // The id is reserved before the arguments are looked at, and the refusal doesn't free it. The
  // second delivery therefore hears of an interrupted action and not of the missing image_id; a
  // corrected call needs a new id.
  EXPECT_EQ(refused("like_image", nullptr, "pi:c:t1:b"),
            "rejected: This film action may already have happened, but its result was interrupted. Inspect the film "
            "before trying a new action.");
  EXPECT_EQ(ledger(), "pi:c:t1:b|like_image|pending");
  // A read needs nothing: null args list the scenes.
  auto scenes = call("list_scenes", nullptr, "pi:c:t1:c");
  ASSERT_TRUE(scenes);
  EXPECT_EQ(scenes.value().at("value").as_array().size(), 1u);
  // The read had a call id as well, but reads leave no row in the ledger.
  EXPECT_EQ(ledger(), "pi:c:t1:b|like_image|pending");
}

TEST_F(FilmDispatch, AViewerIsRefusedEveryWriteButReads) {
  viewer();
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  // The right to edit is checked before the id is reserved, which is why the ledger is still empty
  // below.
  EXPECT_EQ(refused("like_image", js(fmt::format(R"({{"image_id": "{}"}})", img)), "pi:c:t1:v"),
            "rejected: You can view this film");
  EXPECT_EQ(refused("present_options", js(R"({"question": "?", "options": [1, 2]})")),
            "rejected: You can view this film");
  EXPECT_EQ(ledger(), "");
  EXPECT_EQ(cards().size(), 0u);
  // The helper answers "ok" for a call that went through.
  EXPECT_EQ(refused("list_scenes", nullptr, "pi:c:t1:r"), "ok");
  EXPECT_EQ(refused("get_generator", nullptr), "ok");
}

TEST_F(FilmDispatch, AResultTheLedgerCouldNotStoreIsStillAnsweredAndNeverRunsTwice) {
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  // The trigger stops updates and lets inserts pass, so the reservation is written and the like
  // happens, but the row can't move to done. SQLite keeps a TEMP trigger to the connection that
  // made it.
  sql("CREATE TEMP TRIGGER no_done BEFORE UPDATE ON tool_calls BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  quorvella_test::LogCapture logs;
  auto out = call("like_image", js(fmt::format(R"({{"image_id": "{}"}})", img)), "pi:c:t1:m");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out.value().at("value").at("liked"), true);
  int errors = 0;
  for (const auto& line : logs.lines()) {
    if (line.starts_with("error: ")) {
      ++errors;
      // The log line must name the call, since the caller gets a normal answer and hears nothing
      // of the failed store.
      EXPECT_NE(line.find("pi:c:t1:m"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(errors, 1);
  EXPECT_NE(liked_at(img), "-");
  // With the trigger gone, the refusal below can come only from the row left pending.
  sql("DROP TRIGGER no_done");
  const std::string stamp = liked_at(img);
  EXPECT_EQ(refused("like_image", js(fmt::format(R"({{"image_id": "{}"}})", img)), "pi:c:t1:m"),
            "rejected: This film action may already have happened, but its result was interrupted. Inspect the film "
            "before trying a new action.");
  // An unchanged time shows that the second delivery didn't like the image again.
  EXPECT_EQ(liked_at(img), stamp);
  EXPECT_EQ(ledger(), "pi:c:t1:m|like_image|pending");
}

TEST_F(FilmDispatch, ARevokedTokenIsOutOfScopeAndRunsNothing) {
  surface->revoke(token);
  // The scope is checked first: even a read is refused, with no activity sent and no event logged.
  EXPECT_EQ(refused("list_scenes", nullptr), "rejected: Agent tool scope expired");
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(q("SELECT count(*) FROM events WHERE kind = 'tool_call'"), "0");
}

TEST_F(FilmDispatch, EachCallIsToldToThePageAndLogged) {
  ASSERT_TRUE(call("list_scenes", nullptr, "pi:c:t1:l"));
  EXPECT_EQ(refused("like_image", nullptr), "rejected: pass image_id");
  EXPECT_EQ(events(), (std::vector<std::string>{"assistant_activity", "assistant_activity"}));
  // Both calls are logged, the refused one with "ok" false. A call without an id has no ref_id and
  // shows as "-"; rowid keeps the order in which they were made.
  EXPECT_EQ(q("SELECT project_id, IFNULL(ref_id, '-'), data_json FROM events WHERE kind = 'tool_call' ORDER BY rowid"),
            fmt::format("{0}|pi:c:t1:l|{{\"ok\":true,\"tool\":\"list_scenes\"}},{0}|-|{{\"ok\":false,\"tool\":\"like_image\"}}", f.id));
}

TEST(FilmResults, ShapesAndActivityTexts) {
  namespace film = quorvella_core::film;
  EXPECT_EQ(quorvella_base::json::write(film::text_result("")), R"({"is_error":false,"kind":"text","text":""})");
  EXPECT_EQ(quorvella_base::json::write(film::json_result(nullptr)), R"({"kind":"json","value":null})");
  EXPECT_EQ(film::activity("generate"), "Setting up the generation");
  EXPECT_EQ(film::activity("propose_video_prompt"), "Writing a video prompt card");
  // Names without a text of their own, the empty one included, fall back to "Working"; the match
  // is by exact case.
  for (const char* other : {"Generate", "list_run", ""}) EXPECT_EQ(film::activity(other), "Working");
  json::value v = quorvella_base::json::parse_strict(R"({"z": 1, "b": [{"y": 2, "a": {"d": 1, "c": 2}}], "a": null, "\u00e9": 0})").value();
  // Sorts in place and goes down through arrays into the objects they hold. The key é comes after
  // z, since its first UTF-8 byte, C3, is above 7A.
  film::sort_keys(v);
  EXPECT_EQ(quorvella_base::json::write(v), "{\"a\":null,\"b\":[{\"a\":{\"c\":2,\"d\":1},\"y\":2}],\"z\":1,\"\u00e9\":0}");
}

}  // namespace
