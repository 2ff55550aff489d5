/*
 * Covers how finished results are brought in: downloads and their size limits, the writes of a
 * video, and the run's move from collecting to done or collect_failed. Some tests run a whole
 * collect and then read the status, note and rows; others call the client's download methods
 * directly. What is already stored is not fetched again, so the request counts at the fake are as
 * much a result as the rows are.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/blake3.hpp"
#include "base/json.hpp"
#include "core/repo/runs.hpp"
#include "core/runs/collect_notes.hpp"
#include "tests/core/runs/at_fal.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace runs = quorvella_core::runs;
namespace repo = quorvella_core::repo;
namespace fal = quorvella_gen::fal;
namespace fs = std::filesystem;
using quorvella_core::models::RunStatus;
using quorvella_test::Scripted;

struct Collect : quorvella_test::AtFal {
  // A queued run whose stored result names `manifest`, moved to "collecting".
  std::string collecting(const quorvella_gen::models::GenSettings& s, const std::string& manifest) {
    const std::string id = queued(s);
    // The addresses to fetch come from this stored manifest, so it has to be in place before
    // collect is called.
    repo::runs::set_result_manifest(db(), id, quorvella_base::json::parse_strict(manifest).value()).value();
    repo::runs::transition(db(), id, RunStatus::Collecting, std::nullopt, std::nullopt).value();
    return id;
  }
  std::string pictures(int n) const {
    // Names p0.png up to p(n-1).png whether or not the fake has them. A test makes a download fail
    // by leaving a file out.
    std::string out = R"({"images":[)";
    for (int i = 0; i < n; ++i)
      out += fmt::format(R"({}{{"url":"{}"}})", i ? "," : "", fake.file_url(fmt::format("p{}.png", i)));
    return out + "]}";
  }
  // Counts requests, not successes: a fetch answered with 404 counts too.
  std::size_t fetched(int i) const { return fake.count("GET", fmt::format("/files/p{}.png", i)); }
  // The run-time's blocking pool, for a video's writes.
  fal::Blocking on_pool() {
    // The job captures the fixture, so the fixture must outlive every write handed to the pool.
    return [this](std::function<void()> job) { rt.blocking().submit(std::move(job)); };
  }
  quorvella_gen::Result<std::vector<std::byte>> capped(const std::string& url, std::uint64_t limit) {
    auto c = client_at(fake.base());
    return quorvella_test::await(rt.executor(), c.download_capped(url, limit));
  }
};

TEST_F(Collect, AFailedDownloadKeepsWhatArrivedAndARetryFetchesOnlyTheRest) {
  // p2 is left out, so the third download fails. The pictures are fetched in order and the collect
  // stops at the first failure, which is why p3 is never asked for although the fake has it.
  for (int i : {0, 1, 3}) fake.file(fmt::format("p{}.png", i), png(8, 6, 10 + i));
  const std::string id = collecting(settings("nano-banana-2"), pictures(4));
  collect(id);
  EXPECT_EQ(status(id), "collect_failed");
  EXPECT_EQ(note(id), "The images were made but didn't arrive. Retry brings them in at no cost.");
  EXPECT_EQ(q("SELECT group_concat(idx) FROM (SELECT idx FROM images WHERE run_id = " + quoted(id) + " ORDER BY idx)"),
            "0,1");
  EXPECT_EQ(fetched(2), 1u);
  EXPECT_EQ(fetched(3), 0u);

  fake.file("p2.png", png(8, 6, 12));
  // The same move a retry makes: collect_failed may go back to collecting. The second pass finds 0
  // and 1 stored and fetches 2 and 3, so the totals become 1, 1, 2 and 1.
  repo::runs::transition(db(), id, RunStatus::Collecting, std::nullopt, std::nullopt).value();
  collect(id);
  EXPECT_EQ(status(id), "done");
  EXPECT_EQ(count("FROM images WHERE run_id = " + quoted(id)), "4");
  EXPECT_EQ(fetched(0), 1u);
  EXPECT_EQ(fetched(1), 1u);
  EXPECT_EQ(fetched(2), 2u);
  EXPECT_EQ(fetched(3), 1u);
  // Two passes still make one event, since only the pass that finishes the run records it.
  EXPECT_EQ(count("FROM events WHERE kind = 'run_done' AND ref_id = " + quoted(id)), "1");
}

TEST_F(Collect, APictureIsRefusedPastItsLimitAndAcceptedAtIt) {
  // The answer claims one byte more than the limit but sends a single "x". The refusal must
  // therefore come from the claimed length, before the body is read.
  Scripted claimed;
  claimed.body = "x";
  claimed.claimed_length = fal::picture_limit + 1;
  claimed.delay = std::chrono::milliseconds(0);
  fake.script("GET", "/files/big", {claimed});
  const auto t0 = std::chrono::steady_clock::now();
  auto over = capped(fake.file_url("big"), fal::picture_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "the image is over 100 MB");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // no body waited for

  Scripted exact;
  // The limit is inclusive: a body of exactly that size is accepted whole.
  exact.generated = fal::picture_limit;
  fake.script("GET", "/files/exact", {exact});
  auto at = capped(fake.file_url("exact"), fal::picture_limit);
  ASSERT_TRUE(at) << at.error().to_string();
  EXPECT_EQ(at.value().size(), fal::picture_limit);

  // A chunked answer states no length ahead, so the bytes have to be counted as they arrive. The
  // same 5000 bytes fail at a limit of 4999 and pass at 5000. The message gives the limit in whole
  // megabytes, hence 0 for 4999.
  Scripted stream;
  stream.body = std::string(5000, 'z');
  stream.chunked = true;
  stream.chunks = 5;
  fake.script("GET", "/files/stream", {stream});
  auto streamed = capped(fake.file_url("stream"), 4999);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().to_string(), "the image is over 0 MB");
  EXPECT_TRUE(capped(fake.file_url("stream"), 5000));
}

TEST_F(Collect, DataAddressesAreDecodedWithoutARequest) {
  const std::string bytes = png();
  auto decoded = capped("data:image/png;base64," + quorvella_base::base64(bytes), fal::picture_limit);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.value().data()), decoded.value().size()), bytes);
  // The comma between the header and the data is missing, so there is nothing to decode.
  auto bad = capped("data:image/png;base64", fal::picture_limit);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "bad data URL");
  auto missing = capped(fake.file_url("nothing"), fal::picture_limit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "download returned 404 Not Found");
  // The one request is the 404 just above; neither data address caused any.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Collect, AFullDiskIsTheDiskIsFull) {
  fake.file("clip.mp4", std::string(64 * 1024, 'v'), "video/mp4");
  // Linux fails every write to this device with ENOSPC, so the error comes from a real write
  // without filling a disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto c = client_at(fake.base());
  auto got = quorvella_test::await(rt.executor(), c.download_to(fake.file_url("clip.mp4"), full, fal::video_limit, on_pool()));
  ::close(full);
  ASSERT_FALSE(got);
  // The system's error code must survive the change of error type, because the note is chosen by
  // it. A failed download, as below, gets the note that offers a retry.
  const quorvella_core::Error e(got.error());
  ASSERT_NE(e.io(), nullptr);
  EXPECT_EQ(e.io()->os_code, ENOSPC);
  EXPECT_EQ(runs::video_failure_note(e), "The disk is full");
  EXPECT_EQ(runs::video_failure_note(quorvella_core::Error::other("download returned 404 Not Found")),
            "The video was made but didn't arrive. Retry brings it in at no cost.");
}

TEST_F(Collect, AVideosWritesWaitOffTheClientsStrandAndEndBeforeItsAnswer) {
  // Into a pipe nobody reads yet: its writes block until the reader comes. The same client still
  // fetches a picture meanwhile, and the video answers only once every byte is written.
  std::string body(8 << 20, '\0');
  // The bytes change with their position (0, 30, 61 for the first three), so a lost or swapped
  // block shows in both the hash and the comparison. The body is far larger than a pipe holds by
  // default.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 8);
  fake.file("long.mp4", body, "video/mp4");
  fake.file("p0.png", png(8, 6, 1));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  auto c = client_at(fake.base());
  // Starts the download without waiting for it. The pipe's write end stays the test's to close,
  // and only after the video has answered, since writes use it until then.
  auto video = quorvella_test::start(rt.executor(), c.download_to(fake.file_url("long.mp4"), ends[1], fal::video_limit, on_pool()));
  // The pipe full: a write is blocked. Only then is the picture asked for.
  const int room = ::fcntl(ends[1], F_GETPIPE_SZ);
  int held = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // FIONREAD gives the bytes waiting in the pipe. Once they reach its capacity the next write has
  // to block; the deadline keeps a stalled download from hanging the test.
  while ((::ioctl(ends[0], FIONREAD, &held) != 0 || held < room) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(held, room);
  auto picture = quorvella_test::start(rt.executor(), c.download_capped(fake.file_url("p0.png"), fal::picture_limit));
  // If the writes ran on the client's strand, the blocked one would hold this picture up too and
  // the wait would time out.
  EXPECT_EQ(picture.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the strand waits on the disk";
  // The video must still be unanswered while most of its bytes have nowhere to go.
  EXPECT_EQ(video.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  std::string read;
  // Draining the pipe lets the blocked writes go on. The loop ends at the full size or when a read
  // gives nothing or fails.
  std::thread reader([&] {
    char buffer[1 << 16];
    while (read.size() < body.size()) {
      const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
      if (n <= 0) break;
      read.append(buffer, static_cast<std::size_t>(n));
    }
  });
  ASSERT_EQ(video.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The reader fills the string that is compared below, so it must have ended before that string
  // is looked at.
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
  auto got = video.get();
  // Two layers again: no value at all when the task was stopped, otherwise a result that may hold
  // an error.
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "stopped");
  EXPECT_EQ(got->value().bytes, body.size());
  EXPECT_EQ(got->value().hash, quorvella_base::blake3_hex(std::string_view(body)));
  // Compared as a bool so that a failure doesn't print both 8 MiB strings.
  EXPECT_TRUE(read == body);
}

TEST_F(Collect, AVideoArrivesOnceAndAFailedOneLeavesNoTemporaryFile) {
  quorvella_test::TempDir tmp;
  const fs::path made = tmp.path() / "clip.mp4";
  // Makes a one-second clip of 25 frames, 96 by 64, so the test needs ffmpeg with libx264 on the
  // machine.
  auto ran = quorvella_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=s=96x64:r=25:d=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                  "yuv420p", "-f", "mp4", made.string()});
  ASSERT_EQ(ran.status, 0);
  fake.file("clip.mp4", quorvella_test::read_file(made), "video/mp4");
  auto s = settings("kling-4");
  s.video = quorvella_gen::models::VideoSettings{std::nullopt, std::nullopt, 5, false};
  const std::string video = R"({"video":{"url":")" + fake.file_url("clip.mp4") + R"("}})";

  // The fake has no gone.mp4, so this download ends in a 404.
  const std::string lost = collecting(s, R"({"video":{"url":")" + fake.file_url("gone.mp4") + R"("}})");
  collect(lost);
  EXPECT_EQ(status(lost), "collect_failed");
  EXPECT_EQ(note(lost), "The video was made but didn't arrive. Retry brings it in at no cost.");
  // The iterator throws if the folder isn't there, so the loop also needs the failed collect to
  // have left the videos folder in place.
  for (const auto& entry : fs::directory_iterator(fs::path(film_dir()) / "videos")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }

  const std::string id = collecting(s, video);
  collect(id);
  EXPECT_EQ(status(id), "done");
  EXPECT_EQ(count("FROM videos WHERE run_id = " + quoted(id)), "1");
  EXPECT_EQ(q("SELECT data_json FROM events WHERE kind = 'run_done' AND ref_id = " + quoted(id)),
            R"({"media":"video"})");
  // Collected again (its move to "done" lost, say): no second download, no second event.
  sql("UPDATE runs SET status = 'collecting' WHERE id = " + quoted(id));
  collect(id);
  EXPECT_EQ(status(id), "done");
  EXPECT_EQ(fake.count("GET", "/files/clip.mp4"), 1u);
  EXPECT_EQ(count("FROM events WHERE kind = 'run_done' AND ref_id = " + quoted(id)), "1");
}

TEST_F(Collect, WithoutAKeyNothingIsFetched) {
  const std::string id = collecting(settings("nano-banana-2"), pictures(1));
  // The key goes away after the run was queued. p0.png is there to be fetched, so only the missing
  // client stops the collect.
  r.set_fal(std::nullopt);
  collect(id);
  EXPECT_EQ(status(id), "collect_failed");
  EXPECT_EQ(q("SELECT error FROM runs WHERE id = " + quoted(id)),
            "rejected: Add your fal key in Settings before generating");
  EXPECT_EQ(fetched(0), 0u);
}

}  // namespace
