/*
 * Pins down how a file and a Range header become an answer, from single bytes up to a real player.
 * A table of headers runs through `read_range` against files whose bytes are known, so status,
 * Content-Range and body are each compared exactly. `content_type` and `is_video` are checked on
 * names alone. The last test makes a clip with ffmpeg, serves it from a local HTTP server whose
 * handler passes each request to `read_range`, and lets ffprobe count the frames, so it needs both
 * commands.
 */
#include <httplib.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/variants/answers.hpp"
#include "tests/support/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace variants = quorvella_core::variants;

// One row of the table. An unset `content_range` demands that the answer has none; `first` and
// `size` cut the expected body out of the fixture's own bytes, and 0, 0 expects an empty body.
struct Case {
  std::string file;  // "small" (100 bytes), "empty", "large" (10 MiB)
  std::optional<std::string> range;
  std::uint16_t status;
  std::optional<std::string> content_range;
  std::size_t first;  // first byte sent
  std::size_t size;   // bytes sent
};

class Ranges : public ::testing::Test {
 protected:
  Ranges() {
    std::string small, large(10 * 1024 * 1024, '\0');
    for (int i = 0; i < 100; ++i) small += static_cast<char>(i);
    // The values climb by 7 over every 8 bytes (0, 0, 1, 2, 3, 4, 5, 6, 7, 7, ...), so a body that
    // starts one byte off doesn't match.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7) >> 3);
    contents = {{"small", small}, {"empty", ""}, {"large", large}};
    for (const auto& [name, bytes] : contents) quorvella_test::write_file(dir / name, bytes);
  }
  quorvella_test::TempDir dir;
  std::map<std::string, std::string> contents;
};

TEST_F(Ranges, AnswersTheRangeAPlayerAsksFor) {
  // One answer holds at most 4194304 bytes: the last 5000000 of 10485760 start at 5485760 and stop
  // at 5485760 + 4194304 - 1 = 9680063. A start that isn't a number counts as left out, so "x-10"
  // means the last ten bytes; an end too large for 64 bits means the end of the file. A start at
  // or past the size, or an end before the start, gives 416. A list of ranges or any unit but
  // lower-case "bytes" gives the whole file with 200.
  const std::vector<Case> cases = {
      {"small", "bytes=0-0", 206, "bytes 0-0/100", 0, 1},
      {"small", "bytes=-500", 206, "bytes 0-99/100", 0, 100},
      {"small", "bytes=-10", 206, "bytes 90-99/100", 90, 10},
      {"small", "bytes=10-19", 206, "bytes 10-19/100", 10, 10},
      {"small", " bytes=10 - 500 ", 206, "bytes 10-99/100", 10, 90},
      {"small", "bytes=100-", 416, "bytes */100", 0, 0},
      {"small", "bytes=50-10", 416, "bytes */100", 0, 0},
      {"small", "bytes=-", 416, "bytes */100", 0, 0},
      {"small", "bytes=500", 416, "bytes */100", 0, 0},
      {"small", "bytes=50", 206, "bytes 50-99/100", 50, 50},
      {"small", "bytes=x-10", 206, "bytes 90-99/100", 90, 10},
      {"small", "bytes=+5-+6", 206, "bytes 5-6/100", 5, 2},
      {"small", "bytes=0-18446744073709551616", 206, "bytes 0-99/100", 0, 100},
      {"empty", "bytes=0-", 416, "bytes */0", 0, 0},
      {"empty", "bytes=-5", 416, "bytes */0", 0, 0},
      {"large", "bytes=0-", 206, "bytes 0-4194303/10485760", 0, 4194304},
      {"large", "bytes=8388608-", 206, "bytes 8388608-10485759/10485760", 8388608, 2097152},
      {"large", "bytes=-5000000", 206, "bytes 5485760-9680063/10485760", 5485760, 4194304},
      {"small", "bytes=0-10,20-30", 200, std::nullopt, 0, 100},
      {"small", "items=0-10", 200, std::nullopt, 0, 100},
      {"small", "Bytes=0-10", 200, std::nullopt, 0, 100},
      {"small", std::nullopt, 200, std::nullopt, 0, 100},
      {"empty", std::nullopt, 200, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string label = c.file + " " + c.range.value_or("(none)");
    // A view into the row's own string, which outlives the call.
    std::optional<std::string_view> range;
    if (c.range) range = *c.range;
    auto got = variants::read_range(dir / c.file, range);
    ASSERT_TRUE(got) << label;
    EXPECT_EQ(got.value().status, c.status) << label;
    EXPECT_EQ(got.value().content_range, c.content_range) << label;
    // The total is the size of the whole file, also when the body is a part or empty.
    EXPECT_EQ(got.value().total, contents[c.file].size()) << label;
    const auto& body = got.value().body;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
              std::string_view(contents[c.file]).substr(c.first, c.size))
        << label;
  }
  // A missing file and a directory are errors, not answers with a status.
  EXPECT_FALSE(variants::read_range(dir / "gone", std::nullopt));
  EXPECT_FALSE(variants::read_range(dir.path(), std::string_view("bytes=0-")));
}

// A name without an extension, an unknown one and one that isn't valid UTF-8 all fall back to the
// general binary type.
TEST(ContentType, ByExtensionIgnoringCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A.JPG", "image/jpeg"},  {"a.jpeg", "image/jpeg"},     {"b.Png", "image/png"},
      {"c.webp", "image/webp"}, {"clip.M4V", "video/mp4"},    {"d.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"}, {"notes", "application/octet-stream"}, {"x.heic", "application/octet-stream"},
      {"x.\xff\xfe", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(variants::content_type(name), type) << name;
  EXPECT_TRUE(variants::is_video("a.mov"));
  EXPECT_TRUE(variants::is_video("dir/B.MP4"));
  EXPECT_FALSE(variants::is_video("a.jpg"));
}

// A clip of more than 4 MiB served as the shell serves videos: a player reading it in 4 MiB
// answers still sees every frame.
TEST(RangeServer, PlayerCountsEveryFrameThroughPieces) {
  quorvella_test::TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  // 25 frames a second for 8 seconds make the 200 frames expected below. The low qp keeps the file
  // large, and faststart puts the index ahead of the frames.
  auto made = quorvella_test::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=8",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-qp", "8", "-pix_fmt", "yuv420p", "-g", "25",
                                   "-movflags", "+faststart", "-y", clip.string()});
  ASSERT_EQ(made.status, 0);
  // A clip that fitted into one answer would leave the reading in pieces untested.
  ASSERT_GT(fs::file_size(clip), 4u * 1024 * 1024 + 1);

  // Atomic because the handler counts on the server's threads.
  std::atomic<int> pieces{0};
  httplib::Server server;
  server.Get("/clip.mp4", [&](const httplib::Request& req, httplib::Response& res) {
    // The answer is already the asked part: the server must not cut it again by the range.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::optional<std::string_view> range;
    // Kept in a local because `range` only points into it while the file is read.
    const std::string header = req.get_header_value("Range");
    if (req.has_header("Range")) range = header;
    auto answer = variants::read_range(clip, range);
    if (!answer) {
      res.status = 404;
      return;
    }
    auto& a = answer.value();
    if (a.status == 206) ++pieces;
    res.status = a.status;
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "private, max-age=31536000, immutable");
    if (a.content_range) res.set_header("Content-Range", *a.content_range);
    res.set_content(std::string(reinterpret_cast<const char*>(a.body.data()), a.body.size()),
                    std::string(variants::content_type(clip)));
  });
  // Binding before the thread starts makes the port known here, in time for the player's address.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  // An answer can end before the clip does; with reconnect, ffprobe then asks again from where it
  // stopped.
  auto count = quorvella_test::run({"ffprobe", "-v", "error", "-reconnect", "1", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                    fmt::format("http://127.0.0.1:{}/clip.mp4", port)});
  // Stop and join come before the next assertion: a failed ASSERT returns at once, and destroying
  // a thread not yet joined ends the whole process.
  server.stop();
  serving.join();
  ASSERT_EQ(count.status, 0);
  EXPECT_EQ(count.out.substr(0, count.out.find_first_of("\r\n")), "200");
  EXPECT_GE(pieces.load(), 2) << "read in several answers";
}

}  // namespace
