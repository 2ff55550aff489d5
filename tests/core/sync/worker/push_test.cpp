// Pushing the outbox to the local server's relay: taken batches, smaller ones after 413, stale
// and reused batches, set-aside films told once, and waits that send the same batch again.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/sync/worker/positions.hpp"
#include "tests/core/sync/worker/relay_fixture.hpp"

namespace {

namespace worker = quorvella_core::sync::worker;
namespace ev = quorvella_core::hub::events;
namespace qjson = quorvella_base::json;
using quorvella_server::Knob;
using worker::Engine;
using worker::Stop;

// Text that doesn't parse gives "unreadable". A body that parses but has no string mutation_id
// throws, which fails the test.
std::string mutation_id(const std::string& body) {
  auto v = qjson::parse_strict(body);
  return v ? std::string(v.value().as_object().at("mutation_id").as_string()) : std::string("unreadable");
}

struct Push : ::testing::Test, quorvella_test::RelayFixture {
  void SetUp() override { server->add_film("prj_a", "user-1"); }
  // For tests in which the push must run to its end. A Stop is recorded as a failure with its
  // text, and an empty Pushed lets the test carry on; ADD_FAILURE is used because the ASSERT
  // macros can't return from a function with a result.
  Engine::Pushed pushed() {
    auto r = push();
    if (auto* stop = std::get_if<Stop>(&r)) {
      ADD_FAILURE() << worker::debug(*stop);
      return {};
    }
    return std::get<Engine::Pushed>(r);
  }
};

TEST_F(Push, ATakenBatchWaitsForThePullAndTheBodyIsInNameOrder) {
  s.put("scenes", "scn_a", "update", R"({"title":"T","code":"S05"})");
  // No film is given, so this change belongs to the account. Its row id is a JSON array because
  // the row is keyed by user and key together.
  s.put("user_settings", R"(["user-1","k"])", "insert", R"({"user_id":"user-1","key":"k","value":"1"})", std::nullopt);
  auto out = pushed();
  EXPECT_EQ(out.projects, (std::set<std::string>{"prj_a"}));
  EXPECT_TRUE(out.account);
  EXPECT_EQ(server->sync().head("prj_a"), 1);
  // The film's rows stay answered until its pull passes them; the account's likewise.
  EXPECT_EQ(s.query("SELECT tbl, reply_seq FROM sync_outbox ORDER BY seq"), "scenes|1,user_settings|1");
  const auto sent = bodies("/v1/mutate");
  // A film's changes and the account's never share a batch: two rows, two requests, the second
  // with a null project_id.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with(R"({"changes":[{"entity":"scenes","entity_id":"scn_a","op":"update","origin":"you",)"))
      << sent[0];
  EXPECT_NE(sent[0].find(R"("mutation_id":"bat_)"), std::string::npos);
  EXPECT_NE(sent[1].find(R"("project_id":null,"row":{)"), std::string::npos) << sent[1];
}

TEST_F(Push, TooLargeHalvesTheLimitAndSuccessesDoubleIt) {
  // A first batch of 7 with 3 more behind it, so that three batches are taken after the 413.
  for (int i = 0; i < 10; ++i) s.put("scenes", "scn_a");
  *engine->batch_limit.locked() = 7;
  // The first answer is 413 and the 200 serves all the requests after it. That 200 carries no
  // first_seq, so the taken rows leave the outbox at once, without a pull.
  server->script("POST", "/v1/mutate", {Knob::json(413, R"({"error":"too_large"})"), Knob::json(200, "{}")});
  pushed();
  // 7 → 413 → 3; then 3, 6 and 1 taken: 6, 12, 24.
  EXPECT_EQ(*engine->batch_limit.locked(), 24u);
  EXPECT_EQ(bodies("/v1/mutate").size(), 4u);
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox"), "0");

  // A batch of one row can't be made smaller. The row is set aside as too_large, and the limit
  // stays at 24 because a smaller one wouldn't help.
  s.put("scenes", "scn_a");
  server->script("POST", "/v1/mutate", {Knob::json(413, "{}")});
  pushed();
  EXPECT_EQ(s.query("SELECT tbl, reason FROM sync_flagged"), "scenes|too_large");
  EXPECT_EQ(*engine->batch_limit.locked(), 24u);
}

TEST_F(Push, AStaleBatchEndsThePushAndAsksForASnapshot) {
  s.put("scenes", "scn_a");
  s.put("user_settings", R"(["user-1","k"])", "insert", "{}", std::nullopt);
  // With a window of zero, a batch whose sent_at lies in 2000 is too old for the server to take.
  server->sync().window(std::chrono::seconds(0));
  s.pulled("UPDATE sync_outbox SET sent_at = '2000-01-01T00:00:00.000000000Z' WHERE tbl = 'scenes'");
  auto out = pushed();
  // The film is reported although nothing of it was taken, since it now needs a pull to fetch its
  // snapshot.
  EXPECT_EQ(out.projects, (std::set<std::string>{"prj_a"}));
  // The push ends at the stale batch, so the account's change behind it isn't sent. Both rows stay
  // queued with batch id and send time cleared, ready to go out in a new batch.
  EXPECT_EQ(bodies("/v1/mutate").size(), 1u);
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_outbox WHERE batch_id IS NULL AND sent_at IS NULL"), "2");
  EXPECT_TRUE(worker::cursor(s.d, "user-1", "prj_a").value().snapshot);
}

TEST_F(Push, TwoViewOnlyBatchesOfAFilmAreToldOnce) {
  s.put("scenes", "scn_a");
  s.put("scenes", "scn_a");
  *engine->batch_limit.locked() = 1;
  // A limit of 1 puts the two rows in separate batches, and this one scripted answer serves both
  // requests.
  server->script("POST", "/v1/mutate", {Knob::json(403, R"({"error":"view_only"})")});
  auto out = pushed();
  EXPECT_EQ(out.projects, (std::set<std::string>{"prj_a"}));
  EXPECT_EQ(bodies("/v1/mutate").size(), 2u);
  // Both rows are set aside, but the user gets one message for the film, not one per batch.
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_flagged WHERE reason = 'view_only'"), "2");
  const auto told = sent<ev::ChangeRefused>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "You can view A. Your changes weren't kept.");
}

TEST_F(Push, ABatchSetAsideIsToldOnceAndKeptHere) {
  s.put("scenes", "scn_a");
  s.put("scenes", "scn_a");
  *engine->batch_limit.locked() = 1;
  // As with view_only, one answer refuses both single-row batches. The message differs: it names
  // the scene and says that the change is kept.
  server->script("POST", "/v1/mutate", {Knob::json(400, R"({"error":"bad_batch"})")});
  pushed();
  const auto told = sent<ev::ChangeRefused>();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "Couldn't save S04B. It's kept on this computer.");
  EXPECT_EQ(s.query("SELECT count(*) FROM sync_flagged WHERE reason = 'bad_batch'"), "2");
}

TEST_F(Push, AWaitSendsTheSameIdAndAReusedIdANewOne) {
  s.put("scenes", "scn_a");
  server->script("POST", "/v1/mutate", {Knob::json(429, "{}").retry_after("3")});
  // push() is called directly because a Stop is the expected result here; pushed() would record it
  // as a failure.
  auto waited = push();
  ASSERT_TRUE(std::holds_alternative<Stop>(waited));
  EXPECT_EQ(worker::debug(std::get<Stop>(waited)), "Retry(429, 3s)");
  // The waiting batch goes out again under its old id, so a server that had already taken it could
  // recognise it. The 409 says that the id is used up, and the same push then sends the rows under
  // a new one.
  server->script("POST", "/v1/mutate", {Knob::json(409, R"({"error":"mutation_reused"})"), Knob::json(200, "{}")});
  pushed();
  const auto sent = bodies("/v1/mutate");
  // The three bodies in order: answered 429, then 409, then 200. The first two share an id and the
  // third has its own.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(mutation_id(sent[0]), mutation_id(sent[1]));
  EXPECT_NE(mutation_id(sent[1]), mutation_id(sent[2]));
}

TEST_F(Push, AFilmNoLongerSharedIsNeverSent) {
  // A value in ended_at marks the share as over. The push sees this before sending, so the server
  // gets no request.
  s.pulled("INSERT INTO project_shares (project_id, account_id, ended_at) VALUES ('prj_a', 'user-1', 't1')");
  s.put("scenes", "scn_a");
  auto out = pushed();
  EXPECT_TRUE(out.projects.empty());
  EXPECT_TRUE(bodies("/v1/mutate").empty());
  // The row moves out of the way as not_member and the film is marked for a snapshot, though
  // unlike a stale batch it isn't listed in the result's projects.
  EXPECT_EQ(s.query("SELECT reason FROM sync_flagged"), "not_member");
  EXPECT_TRUE(worker::cursor(s.d, "user-1", "prj_a").value().snapshot);
}

}  // namespace
