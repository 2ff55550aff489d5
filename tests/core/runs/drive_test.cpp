#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "core/repo/runs.hpp"
#include "core/store/pictures.hpp"
#include "tests/core/runs/at_fal.hpp"
#include "tests/support/await.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace repo = quorvella_core::repo;
namespace fal = quorvella_gen::fal;
using namespace std::chrono_literals;
using quorvella_core::models::RunStatus;
using quorvella_test::Scripted;

// Submits without reference pictures arrive here. A run with references posts to this path plus
// "/edit", so `posts()` and `post_times()` don't see it.
constexpr const char* queue_path = "/fal-ai/nano-banana-2";

struct Drive : quorvella_test::AtFal {
  std::string error(const std::string& run) const {
    // A NULL error reads as "-", which keeps "no error" apart from an error with empty text.
    return q("SELECT COALESCE(error, '-') FROM runs WHERE id = " + quoted(run));
  }
  std::size_t posts() const { return fake.count("POST", queue_path); }
  // Joins two lists of the fake by index: entry i of `requests()` and entry i of `arrivals()` must
  // be the same request. Called once the drive has ended, so neither list grows between the two
  // calls.
  std::vector<std::chrono::steady_clock::time_point> post_times() const {
    std::vector<std::chrono::steady_clock::time_point> out;
    auto seen = fake.requests();
    auto at = fake.arrivals();
    for (std::size_t i = 0; i < seen.size(); ++i)
      if (seen[i].method == "POST" && seen[i].path == queue_path) out.push_back(at[i]);
    return out;
  }
};

TEST_F(Drive, ARunGoesFromTheQueueToItsPicturesAndTheResultIsKeptBeforeAnyDownload) {
  // Four states give four status requests, one for each answer up to COMPLETED; the count of 4
  // below rests on this list.
  fake.lifecycle({"IN_QUEUE", "IN_QUEUE", "IN_PROGRESS", "COMPLETED"});
  fake.file("p1.png", png(8, 6, 40));
  fake.output(R"({"images":[{"url":")" + fake.file_url("p0.png") + R"("},{"url":")" + fake.file_url("p1.png") +
              R"("}]})");
  const std::string id = submitting(settings("nano-banana-2"));
  // Subscribed before the drive starts, so that its first announcement is among those counted at
  // the end.
  auto rx = r.subscribe();
  drive(id);

  EXPECT_EQ(status(id), "done");
  EXPECT_EQ(count("FROM images WHERE run_id = " + quoted(id)), "2");
  EXPECT_EQ(q("SELECT fal_request_id FROM runs WHERE id = " + quoted(id)), "req-1");
  EXPECT_NE(q("SELECT result_json FROM runs WHERE id = " + quoted(id)).find("p1.png"), std::string::npos);
  auto seen = fake.requests();
  // One submit, four status requests, one result and two files make 8. The assert also guards the
  // indexing of `seen` below.
  ASSERT_GE(seen.size(), 8u);
  EXPECT_EQ(seen[0].header("authorization"), "Key fal-test-key");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-fal-request-start-timeout"), "1");  // whole seconds of the limit, at least 1
  // Four status requests, then the result, then the two files without the key.
  EXPECT_EQ(fake.count("GET", std::string(queue_path) + "/requests/req-1/status"), 4u);
  // Zero doubles as "not found yet". That works because request 0 is the submit, so a file can't
  // sit there; if neither were found, 0 < 0 would fail the check.
  std::size_t result_at = 0, first_file = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].path == std::string(queue_path) + "/requests/req-1") result_at = i;
    if (seen[i].path.starts_with("/files/") && first_file == 0) first_file = i;
  }
  // The stored result is what a later fetch works from, so it has to be asked for before the first
  // download can go wrong.
  EXPECT_LT(result_at, first_file);
  EXPECT_FALSE(seen[first_file].header("authorization"));
  // Queued, running, collecting, each picture and done were all announced.
  EXPECT_GE(drained(rx).size(), 6u);
  EXPECT_EQ(count("FROM events WHERE kind = 'run_done' AND ref_id = " + quoted(id)), "1");
}

// The answers fall into two groups. Where fal plainly turned the request away (401, or its own
// start deadline) the run is `failed` and may be tried again. Where fal may have taken it (a bare
// 504, or a 200 that can't be used) the run is `unknown` and the note warns of a charge.
TEST_F(Drive, EachSubmitAnswerEndsTheRunAsItMeans) {
  struct Case {
    std::string name;
    Scripted answer;
    std::string status;
    std::string note;
    // A prefix, because what follows can vary, such as the parser's own message after "unreadable
    // submit response: ".
    std::string error_starts;
  };
  // The same 504 as the next case but for this header, which alone turns `unknown` into `failed`:
  // it says the start deadline we sent ran out, so nothing was begun.
  Scripted user_deadline = Scripted::json(504, "{}");
  user_deadline.headers = {{"x-fal-request-timeout-type", "user"}};
  const Case cases[] = {
      {"504 user", user_deadline, "failed", "The model was too busy to start it. Nothing was charged; try again.",
       "fal's start deadline passed"},
      {"504", Scripted::json(504, "{}"), "unknown", "This may already have been made and charged.",
       "fal returned 504 Gateway Timeout"},
      {"401", Scripted::json(401, R"({"detail":"bad key"})"), "failed", "Your key was refused. Check it in Settings.",
       "fal refused the key (401): bad key"},
      {"no cancel_url", Scripted::json(200, R"({"request_id":"a","status_url":"b","response_url":"c"})"), "unknown",
       "This may already have been made and charged.", "submit response missing fields: "},
      {"not JSON", Scripted::json(200, "{nope"), "unknown", "This may already have been made and charged.",
       "unreadable submit response: "},
  };
  for (const auto& c : cases) {
    fake.script("POST", queue_path, {c.answer});
    // The case name doubles as the prompt, so the five runs differ in their settings.
    const std::string id = submitting(settings("nano-banana-2", c.name));
    drive(id);
    EXPECT_EQ(status(id), c.status) << c.name;
    EXPECT_EQ(note(id), c.note) << c.name;
    EXPECT_TRUE(error(id).starts_with(c.error_starts)) << c.name << ": " << error(id);
  }
  // Covers the 200 that did carry a request_id but no cancel_url: an incomplete handle is not
  // stored in part.
  EXPECT_EQ(count("FROM runs WHERE fal_request_id IS NOT NULL"), "0");
}

// The two connection errors differ in what they prove. A refused connection means no byte was
// sent, so the run can fail and be retried freely; a reset after the request was read leaves open
// whether it was acted on.
TEST_F(Drive, ARefusedPortFailsAndAResetAfterTheSendIsUnknown) {
  r.set_fal(client_at("http://127.0.0.1:" + std::to_string(quorvella_test::closed_port())));
  const std::string refused = submitting(settings("nano-banana-2"));
  drive(refused);
  EXPECT_EQ(status(refused), "failed");
  EXPECT_EQ(note(refused), "No connection. Nothing was made; try again.");

  // Reads the request and then resets the connection without an answer, which puts the break after
  // the send.
  quorvella_test::RawListener reset({{quorvella_test::RawListener::Step::Kind::reset_after_read, ""}});
  r.set_fal(client_at(reset.base()));
  const std::string broken = submitting(settings("nano-banana-2", "another"));
  drive(broken);
  EXPECT_EQ(status(broken), "unknown");
  EXPECT_EQ(note(broken), "This may already have been made and charged.");
}

TEST_F(Drive, SevenRateLimitsWaitSixJitteredStepsAndFail) {
  // One scripted answer serves all seven posts: the fake repeats the last one it was given.
  fake.script("POST", queue_path, {Scripted::json(429, "{}")});
  const std::string id = submitting(settings("nano-banana-2"));
  drive(id);
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(note(id), "The model is busy (try again in a minute)");
  EXPECT_EQ(error(id), "fal is rate limiting this key; try again shortly");
  auto times = post_times();
  // Seven posts have six gaps, so the loop reads steps[0] to steps[5]. An assert, since more posts
  // than that could index past the waits.
  ASSERT_EQ(times.size(), 7u);
  const auto steps = quick().submit_waits;
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    const auto gap = times[i + 1] - times[i];
    // The jitter takes a wait down to half its step at the least. For a step of 100 ms, a gap from
    // 50 ms up to just under 350 ms passes.
    EXPECT_GE(gap, steps[i] / 2) << i;
    EXPECT_LT(gap, steps[i] + 250ms) << i;  // the send itself and a loaded machine
  }
}

TEST_F(Drive, ARetryAfterOfTwoMinutesWaitsTheLongestWaitAndUsesOneStep) {
  Scripted later = Scripted::json(429, "{}");
  later.headers = {{"Retry-After", "120"}};
  // Ends the run at the second post, which leaves exactly one gap to measure.
  Scripted deadline = Scripted::json(504, "{}");
  deadline.headers = {{"x-fal-request-timeout-type", "user"}};
  fake.script("POST", queue_path, {later, deadline});
  const std::string id = submitting(settings("nano-banana-2"));
  drive(id);
  auto times = post_times();
  ASSERT_EQ(times.size(), 2u);
  // The 120 seconds asked for are cut down to `submit_wait_max`. Unlike a jittered step, this wait
  // may not come out shorter, so the lower bound is the whole maximum and not half of it.
  EXPECT_GE(times[1] - times[0], quick().submit_wait_max);
  EXPECT_LT(times[1] - times[0], quick().submit_wait_max + 250ms);
  EXPECT_EQ(status(id), "failed");
}

TEST_F(Drive, ACancelDuringTheBackOffSendsNothingMore) {
  auto t = quick();
  // Long enough that the cancel surely lands inside it: even jittered down to half, the pause
  // lasts 2 seconds and the cancel comes about 50 ms in.
  t.submit_waits = {std::chrono::milliseconds(4000)};
  t.submit_wait_max = t.submit_waits[0];
  // Timing is handed over when a runner is built, so a different back-off takes a new runner,
  // which then needs its client set again.
  r = runs::Runner(db(), t, rt.executor(), rt.blocking());
  r.set_fal(client_at(fake.base()));
  fake.script("POST", queue_path, {Scripted::json(429, "{}")});
  const std::string id = submitting(settings("nano-banana-2"));
  // The drive runs on the runtime's threads while the test goes on. Runner and id are passed as
  // parameters, which a coroutine copies into its own frame; captures would be gone with the
  // temporary lambda.
  auto driving =
      quorvella_test::start(rt.executor(), [](runs::Runner runner, std::string run) -> boost::asio::awaitable<int> {
        co_await runs::Runner::drive(runner, run);
        co_return 0;
      }(r, id));
  while (posts() == 0) std::this_thread::sleep_for(2ms);
  // A post counts as soon as it arrives. These 50 ms let the 429 get back, so that the cancel
  // meets the pause and not the send.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(repo::runs::cancel_while_sending(db(), id).value()) << status(id) << " " << note(id) << " " << posts();
  // Waits for the drive to end; before that, a count of one post would prove nothing about a
  // second.
  driving.get();
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(status(id), "cancelled");
  EXPECT_EQ(note(id), "Cancelled before it started. Nothing was charged.");
}

TEST_F(Drive, ACancelBetweenTheSubmitAndTheSaveStoresTheHandleAndCancelsAtFal) {
  // The fake notes the post at once but holds its answer for 300 ms, which opens the gap in which
  // fal has the request and the run has no handle yet.
  fake.hold_submits(300ms);
  fake.lifecycle({"IN_QUEUE"});
  const std::string id = submitting(settings("nano-banana-2"));
  auto driving =
      quorvella_test::start(rt.executor(), [](runs::Runner runner, std::string run) -> boost::asio::awaitable<int> {
        co_await runs::Runner::drive(runner, run);
        co_return 0;
      }(r, id));
  while (posts() == 0) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(repo::runs::cancel_while_sending(db(), id).value());
  // An interim note: until fal's answer is in, nobody can say whether the run started. The drive
  // replaces it once it has checked.
  EXPECT_EQ(note(id), "Cancelled. Making sure it didn't start\u2026");
  driving.get();
  // The handle is kept although the run is already cancelled, since without it there would be
  // nothing to send the cancel to.
  EXPECT_EQ(q("SELECT fal_request_id FROM runs WHERE id = " + quoted(id)), "req-1");
  EXPECT_EQ(fake.count("PUT", std::string(queue_path) + "/requests/req-1/cancel"), 1u);
  // Still queued after the check: it never started.
  EXPECT_EQ(status(id), "cancelled");
  EXPECT_EQ(note(id), "Cancelled before it started. Nothing was charged.");
}

TEST_F(Drive, FiveFailedSavesWarnFourTimesWithDoublingPausesAndLeaveTheRunUnknown) {
  auto t = quick();
  // Five attempts have four pauses between them, each twice the last: 20, 40, 80 and 160 ms, 300
  // ms in total.
  t.save_pause = 20ms;
  r = runs::Runner(db(), t, rt.executor(), rt.blocking());
  r.set_fal(client_at(fake.base()));
  // Makes just the write of the handle fail while other updates of the run still work, so it can
  // still be marked unknown. SQLite ties a temporary trigger to the connection that made it, so
  // the runner has to write through that same connection.
  sql("CREATE TEMP TRIGGER no_handle BEFORE UPDATE OF fal_request_id ON runs "
      "BEGIN SELECT RAISE(ABORT, 'the disk says no'); END");
  const std::string id = submitting(settings("nano-banana-2"));
  const auto t0 = std::chrono::steady_clock::now();
  drive(id);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms + 40ms + 80ms + 160ms);
  // The first four failures are warnings. The fifth gives up with a different line that carries
  // fal's request id, the one trace left of what was accepted.
  EXPECT_EQ(logged("saving fal's handle failed"), 4);
  EXPECT_EQ(logged("fal accepted it (request req-1, status "), 1);
  EXPECT_EQ(status(id), "unknown");
  EXPECT_EQ(note(id), "This may already have been made and charged.");
}

TEST_F(Drive, ASaveThatFindsItsOwnHandleStoredCountsAsSaved) {
  // The fixture's queued run already holds a handle, whose request id is "fal-" plus the run's own
  // id; `same` is rebuilt from it to match field by field.
  const std::string id = queued(settings("nano-banana-2"));
  auto urls = repo::runs::fal_urls(db(), id).value();
  fal::Handle same{"fal-" + id, *urls.status_url, *urls.response_url, *urls.cancel_url};
  auto saved = quorvella_test::await(rt.executor(), runs::Runner::save_handles(r, id, same));
  ASSERT_TRUE(saved);
  // The repeat succeeds with false and logs no failure. A save that went through but was reported
  // as failed can therefore be tried again.
  EXPECT_FALSE(saved.value());
  EXPECT_EQ(logged("saving fal's handle failed"), 0);
  fal::Handle other = same;
  // A different request id on the same run is an error, so a stored handle isn't overwritten by
  // that of another request.
  other.request_id = "someone else's";
  EXPECT_FALSE(quorvella_test::await(rt.executor(), runs::Runner::save_handles(r, id, other)));
}

TEST_F(Drive, OnePictureInTwoRunsIsUploadedOnce) {
  const std::string picture = this->picture(f.id, f.s01);
  fake.lifecycle({"COMPLETED"});
  const std::string a = submitting(settings("nano-banana-2", "one", {"img:" + picture}));
  drive(a);
  const std::string b = submitting(settings("nano-banana-2", "two", {"img:" + picture}));
  drive(b);
  EXPECT_EQ(status(a), "done");
  EXPECT_EQ(status(b), "done");
  EXPECT_EQ(fake.count("POST", "/storage/upload/initiate"), 1u);
  EXPECT_EQ(fake.count("PUT", "/uploads/"), 1u);
  auto bodies = fake.submitted();
  ASSERT_EQ(bodies.size(), 2u);
  // The second submit names u1, the file uploaded for the first run: the cached address is reused
  // across runs.
  EXPECT_NE(bodies[1].find(fake.file_url("u1-reference-1.jpg")), std::string::npos);
  EXPECT_EQ(fake.count("POST", "/fal-ai/nano-banana-2/edit"), 2u);
}

TEST_F(Drive, AVideosStartAndEndAreUploadedAfterItsReferencesAndSentInTheirOwnFields) {
  namespace models = quorvella_gen::models;
  // Three different pictures: the upload cache would send one picture once.
  auto file_of = [&](const std::string& image) {
    // Read from the view at each call, so the path is the one the runner would find.
    return std::filesystem::path(q("SELECT path FROM images_here WHERE id = " + quoted(image)));
  };
  auto shaded = [&](std::uint8_t shade) {
    namespace store = quorvella_core::store;
    const std::string id = picture(f.id, f.s01);
    // 8 by 6 pixels with 3 channels are 144 bytes, all set to the shade; a different shade gives
    // different file contents.
    store::Decoded pixels{8, 6, 3, store::Depth::U8, std::vector<std::byte>(8 * 6 * 3, std::byte{shade})};
    auto png = store::encode(pixels, store::Format::Png).value();
    // Replaces the file the fixture wrote under the same picture id. The stream is a temporary, so
    // it is flushed and closed at the end of the statement, before the id is handed out.
    std::ofstream(file_of(id), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return id;
  };
  const std::string ref = shaded(10);
  const std::string start = shaded(20);
  const std::string end = shaded(30);
  fake.lifecycle({"COMPLETED"});
  auto s = settings("kling-4", "a wave", {"img:" + ref});
  s.video = models::VideoSettings{models::Ref::make("img:" + start, models::RefKind::plain),
                                  models::Ref::make("img:" + end, models::RefKind::plain), 5, false};
  const std::string id = submitting(s);
  drive(id);
  auto bodies = fake.submitted();
  ASSERT_EQ(bodies.size(), 1u) << note(id) << " / " << error(id);
  const auto body = boost::json::parse(bodies[0]).as_object();
  EXPECT_EQ(boost::json::serialize(body.at("image_urls")), "[\"" + fake.file_url("u1-reference-1.jpg") + "\"]");
  // Uploads are numbered in order over the whole run: the reference is 1, the start 2 and the end
  // 3. The frames carry "reference" in their file names but must not turn up in image_urls.
  EXPECT_EQ(body.at("start_image_url").as_string(), fake.file_url("u2-reference-2.jpg"));
  EXPECT_EQ(body.at("end_image_url").as_string(), fake.file_url("u3-reference-3.jpg"));

  // A frame whose file is gone is named by its label, not its position.
  const std::string lost = submitting(s);
  // Removed after the run was made and before it is driven, so it is the drive that finds the file
  // missing.
  std::filesystem::remove(file_of(end));
  drive(lost);
  EXPECT_EQ(status(lost) + "|" + note(lost), "failed|Couldn't use the End image. Nothing was made; try again.");
  EXPECT_EQ(fake.submitted().size(), 1u);
}

TEST_F(Drive, NoKeyFailsBeforeAnythingIsSent) {
  const std::string id = submitting(settings("nano-banana-2"));
  // The key goes away after the run was made, so the drive has to check for it itself and not rely
  // on an earlier check.
  r.set_fal(std::nullopt);
  drive(id);
  EXPECT_EQ(status(id), "failed");
  EXPECT_EQ(note(id), "Add your fal key in Settings before generating");
  EXPECT_TRUE(fake.requests().empty());
}

// Unsure whose run it is, neither the drive, the poll nor the collection touches it: a service
// press taken for this computer's would be made twice, once on the person's own key.
TEST_F(Drive, ARunWhoseOwnerCantBeReadIsLeftAsItIs) {
  const std::string id = submitting(settings("nano-banana-2"));
  const std::string waiting = queued(settings("nano-banana-2"));
  const std::string made = queued(settings("nano-banana-2"));
  // Gives the run a result with a picture to fetch. Without it the collection would have nothing
  // to download, and the unchanged request count would show little.
  sql("UPDATE runs SET status = 'collecting', result_json = '{\"images\":[{\"url\":\"" + fake.file_url("a.png") +
      "\"}]}' WHERE id = " + quoted(made));
  const auto asked = fake.requests().size();
  // With the table gone the owner lookup ends in an error instead of an empty answer, which is the
  // case meant here. The name is put back after the three calls, so later queries work again.
  sql("ALTER TABLE projects RENAME TO projects_elsewhere");
  drive(id);
  poll(waiting);
  collect(made);
  sql("ALTER TABLE projects_elsewhere RENAME TO projects");
  EXPECT_EQ(status(id), "submitting");
  EXPECT_EQ(status(waiting), "queued");
  EXPECT_EQ(status(made), "collecting");
  EXPECT_EQ(logged("drive " + id + ": "), 1);
  EXPECT_EQ(logged("poll " + waiting + ": "), 1);
  EXPECT_EQ(logged("collect " + made + ": "), 1);
  EXPECT_EQ(fake.requests().size(), asked);
}

}  // namespace
