// People's photos: which ones are fetched, what an answer must be to be kept, the day-old rule,
// the 6-second bound, whole files under two calls at once, and a long list looked at in pieces.

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/db/sqlite.hpp"
#include "core/sharing/photos.hpp"
#include "core/sharing/sharing.hpp"
#include "tests/core/sharing/sharing_fixture.hpp"

namespace {

namespace sharing = quorvella_core::sharing;
namespace fs = std::filesystem;
using quorvella_server::Knob;
using quorvella_test::ann;
using quorvella_test::ben;

// Fetches photos from the test server into the "people" folder of the test's directory, and checks
// both the files on disk and the number of picture requests. fetch() runs one whole fetch_photos
// call to its end, put() plants a file of a chosen age beforehand, and asked() counts requests for
// one person. The two counts matter together: a file can be right because it was fetched or
// because it was left alone, and only the request log tells these apart. The log keeps growing
// through a test, so expected counts add up from step to step.
class Photos : public quorvella_test::SharingTest {
 protected:
  // Only for an id that names a file in a database on disk: photo_in's result is dereferenced
  // without a check.
  fs::path file_of(const std::string& user) { return *sharing::photo_in(*db().read(), user); }
  void fetch(sharing::Faces faces) {
    run_void(sharing::fetch_photos(db(), rt.blocking(), server->ca_file().string(), std::move(faces)));
  }
  std::size_t asked(const std::string& user) { return sent("GET", "/pictures/" + user); }
  static std::string read(const fs::path& f) {
    std::ifstream in(f, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes the file first and sets its times afterwards, since writing would reset them to now. A
  // negative age gives a time in the future. The folder is made here because it may not exist
  // before the first photo. ASSERT_EQ needs a void function and ends only put, not the test that
  // called it.
  static void put(const fs::path& f, const std::string& bytes, std::chrono::hours age) {
    fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << bytes;
    const auto then = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(secs), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
};

TEST_F(Photos, OnlyAnAccountIdNamesAFile) {
  const std::string base(ann);
  // An id cut to 35 characters, one with a character too many, and two of the right length whose
  // first character is not a hex digit.
  for (const std::string& id : {base.substr(0, 35), base + "a", "g" + base.substr(1), "_" + base.substr(1)}) {
    EXPECT_FALSE(sharing::photo_in(*db().read(), id)) << id;
    EXPECT_FALSE(sharing::photo_file(db(), id)) << id;
    fetch({{id, server->picture_url(ann)}});
    EXPECT_EQ(sharing::photo_url(id), "quorvella://localhost/people/" + id + "/photo");
  }
  EXPECT_EQ(sent("GET", "/pictures/"), 0u);
  // The "people" folder comes with the first photo.
  EXPECT_FALSE(fs::exists(dir / "people"));
  fetch({{ann, server->picture_url(ann)}});
  ASSERT_TRUE(sharing::photo_file(db(), ann));
  EXPECT_EQ(*sharing::photo_file(db(), ann), dir / "people" / (std::string(ann) + ".img"));
  // A PNG file starts with a byte that is not text, followed by the letters PNG, so the comparison
  // begins at index 1.
  EXPECT_EQ(read(file_of(ann)).substr(1, 3), "PNG");
}

TEST_F(Photos, ADayOldCopyIsFetchedAgainAndAFailureKeepsIt) {
  put(file_of(ann), "kept", std::chrono::hours(23));
  fetch({{ann, server->picture_url(ann)}});
  EXPECT_EQ(asked(ann), 0u);
  EXPECT_EQ(read(file_of(ann)), "kept");

  put(file_of(ann), "kept", std::chrono::hours(25));
  server->script("GET", "/pictures/" + std::string(ann) + ".png", {Knob::json(500, "{}")});
  fetch({{ann, server->picture_url(ann)}});
  EXPECT_EQ(asked(ann), 1u);
  EXPECT_EQ(read(file_of(ann)), "kept");

  // An empty script brings the server's own picture back. The file is not planted again: the
  // request that follows shows that the failed fetch left the copy's old time in place, so it
  // still counts as stale.
  server->script("GET", "/pictures/" + std::string(ann) + ".png", {});
  fetch({{ann, server->picture_url(ann)}});
  EXPECT_EQ(asked(ann), 2u);
  EXPECT_EQ(read(file_of(ann)).substr(1, 3), "PNG");
  // A time in the future counts as stale.
  put(file_of(ann), "future", std::chrono::hours(-2));
  // The file is dated two hours ahead, so its age is minus two hours. A bare test for "less than a
  // day old" would take it for fresh and never ask.
  fetch({{ann, server->picture_url(ann)}});
  EXPECT_EQ(asked(ann), 3u);
}

TEST_F(Photos, OnlyAWholeImageUnderTheLimitIsKept) {
  struct Case {
    const char* what;
    Knob answer;
    bool kept;
  };
  // The type is compared with its case, so "Image/png" is refused, and the size limit is
  // exclusive: 1,999,999 bytes are kept and 2,000,000 are not.
  const std::vector<Case> cases{
      {"text/html", Knob::text(200, "<p>hi</p>", "text/html"), false},
      {"no content type", Knob::text(200, "bytes", ""), false},
      {"image/svg+xml", Knob::text(200, "<svg/>", "image/svg+xml"), true},
      {"upper-case type", Knob::text(200, "x", "Image/png"), false},
      {"404 with an image", Knob::text(404, "x", "image/png"), false},
      {"1,999,999 bytes", Knob::text(200, std::string(1'999'999, 'x'), "image/jpeg"), true},
      {"2,000,000 bytes", Knob::text(200, std::string(2'000'000, 'x'), "image/jpeg"), false},
      {"a short body", [] {
         Knob k = Knob::text(200, "half", "image/png");
         k.short_by = 10;
         return k;
       }(), false},
  };
  for (const Case& c : cases) {
    // Without this, a photo kept by one case would be fresh for the next one: no request would go
    // out, and the old file would pass for a newly kept one.
    fs::remove(file_of(ben));
    server->script("GET", "/pictures/" + std::string(ben) + ".png", {c.answer});
    fetch({{ben, server->picture_url(ben)}});
    EXPECT_EQ(fs::exists(file_of(ben)), c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(read(file_of(ben)), c.answer.body) << c.what;
    }
  }
  // Plain http, or anything but https, is never asked.
  const std::size_t before = asked(ben);
  fs::remove(file_of(ben));
  fetch({{ben, server->plain_base() + "/pictures/" + ben + ".png"}, {ben, "ftp://x/y.png"}, {ben, "https:/"}});
  EXPECT_EQ(asked(ben), before);
  EXPECT_FALSE(fs::exists(file_of(ben)));
}

TEST_F(Photos, ASlowHostIsDroppedAndTheRestLand) {
  server->script("GET", "/pictures/" + std::string(ben) + ".png", {[] {
                   Knob k = Knob::text(200, "late", "image/png");
                   k.delay = std::chrono::seconds(7);
                   return k;
                 }()});
  const auto start = std::chrono::steady_clock::now();
  fetch({{ben, server->picture_url(ben)}, {ann, server->picture_url(ann)}});
  const auto took = std::chrono::steady_clock::now() - start;
  // The upper bound lies below the 7-second delay, so waiting for the late answer would fail here.
  // The lower bound shows that the slow host was given time and not dropped at once.
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_GT(took, std::chrono::seconds(4));
  EXPECT_TRUE(fs::exists(file_of(ann)));
  // The dropped one writes nothing later either.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // The call ends at about 6 seconds, and 2.5 more go past the 7-second mark, so a late answer
  // would have had time to land.
  EXPECT_FALSE(fs::exists(file_of(ben)));
  // Nothing but the photos is left in the folder: no temporary file stays behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "people")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(Photos, TwoCallsAtOnceLeaveOneWholeFile) {
  // Two different bodies for the same person, served slowly in pieces by two calls at once.
  const std::string a(1'500'000, 'a');
  // Both bodies are under the size limit, so either may be kept, and each is a single repeated
  // letter, so a mix of the two would show.
  const std::string b(1'500'000, 'b');
  server->script("GET", "/pictures/" + std::string(ann) + ".png",
                 {Knob::text(200, a, "image/png"), Knob::text(200, b, "image/png")});
  // An awaitable does nothing until it is awaited. Both calls are only prepared here and start
  // together at the && below.
  auto one = sharing::fetch_photos(db(), rt.blocking(), server->ca_file().string(), {{ann, server->picture_url(ann)}});
  auto two = sharing::fetch_photos(db(), rt.blocking(), server->ca_file().string(), {{ann, server->picture_url(ann)}});
  auto both = [](boost::asio::awaitable<void> x, boost::asio::awaitable<void> y) -> boost::asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (std::move(x) && std::move(y));
    co_return 0;
  };
  run(both(std::move(one), std::move(two)));
  // Two requests show that neither call found the other's file first, so both really had a body to
  // write.
  EXPECT_EQ(asked(ann), 2u);
  const std::string kept = read(file_of(ann));
  EXPECT_TRUE(kept == a || kept == b) << kept.size();
}

// A long list is looked at in pieces on several pool threads: each face still gets the look of
// its own file, whether the whole list is looked at or only what wasn't looked at ahead.
TEST_F(Photos, ALongListGetsEachFacesOwnLook) {
  const fs::path folder = file_of(ann).parent_path();
  std::vector<std::string> users;
  std::vector<bool> here;
  // The ids go round in fours: a photo one hour old, no file, a folder where the file would be,
  // and a name that is no account id. Only the first kind counts as here. The number is padded to
  // 12 digits, so 8 ends in 000000000008 and the id keeps its full length.
  for (int i = 0; i < 300; ++i) {
    std::string id = fmt::format("cccccccc-0000-4000-8000-{:012}", i);
    if (i % 4 == 0) put(folder / (id + ".img"), "png", std::chrono::hours(1));
    if (i % 4 == 2) fs::create_directories(folder / (id + ".img"));  // not a file
    if (i % 4 == 3) id = fmt::format("person-{}", i);                 // names no file
    users.push_back(id);
    here.push_back(i % 4 == 0);
  }
  sharing::Faces faces;
  // An empty address is not https, so nothing can be fetched and the answer depends on the disk
  // alone.
  for (const std::string& user : users) faces.emplace_back(user, "");
  EXPECT_EQ(run(sharing::fetch_photos_here(db(), rt.blocking(), server->ca_file().string(), faces)), here);

  const std::vector<std::string> first(users.begin(), users.begin() + 150);
  const sharing::Looks ahead = sharing::look_at_photos(db(), rt.blocking(), first);
  for (std::size_t i = 0; i < first.size(); ++i) {
    const auto it = ahead.find(first[i]);
    // An id that could name a file gets an entry even when no file is there; only the "person-"
    // names are left out of the map.
    ASSERT_EQ(it != ahead.end(), i % 4 != 3) << i;
    if (it != ahead.end()) {
      EXPECT_EQ(it->second.here, here[i]) << i;
    }
  }
  // Past what was looked at ahead, the files as they are now.
  fs::remove(folder / (users[152] + ".img"));
  // Index 152 is a multiple of 4, so it had a photo, and it lies past the 150 looked at ahead. A
  // true here would mean its file was not looked at again.
  here[152] = false;
  sharing::FaceViews views;
  for (const std::string& user : users) views.emplace_back(user, "");
  EXPECT_EQ(run(sharing::fetch_photos_here(db(), rt.blocking(), server->ca_file().string(), views, &ahead)), here);
  EXPECT_EQ(sent("GET", "/pictures/"), 0u);
}

TEST_F(Photos, ADatabaseInMemoryHasNoPhotos) {
  namespace db = quorvella_core::db;
  // SQLite keeps ":memory:" without a file, so there is no folder beside it for photos to go in.
  auto writer = db::Connection::open(":memory:", db::OpenFlags::read_write_create);
  ASSERT_TRUE(writer);
  auto memory = db::Db::adopt(std::move(writer).value(), quorvella_core::sync::Context{}, std::nullopt);
  ASSERT_TRUE(memory);
  EXPECT_FALSE(sharing::photo_file(memory.value(), ann));
  run_void(sharing::fetch_photos(memory.value(), rt.blocking(), server->ca_file().string(),
                                 {{ann, server->picture_url(ann)}}));
  EXPECT_EQ(sent("GET", "/pictures/"), 0u);
}

}  // namespace
