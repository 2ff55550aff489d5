/*
 * Sends requests to the media scheme's handler and checks status, headers and body, and also which
 * thread answered and when. A request goes from the fixture's send through a freshly built handler
 * to a reading thread, or to a thread of its own for a video that must first be fetched. The
 * responder puts the answer into a promise, where ask waits for it. Until ready puts the core into
 * the state, requests are answered 503. A test can swap the threads for ones that refuse to start,
 * but must do so before it sends.
 */
#include "app/startup/media_scheme.hpp"

#include <pthread.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/sync/origin.hpp"
#include "core/variants/pool.hpp"
#include "tests/core/variants/fixture.hpp"
#include "tests/fakes/fake_media.hpp"
#include "tests/support/command.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = quorvella_app::platform;
namespace variants = quorvella_core::variants;
using namespace std::chrono_literals;

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

struct Answered {
  platform::SchemeResponse r;
  std::thread::id thread;
  std::string thread_name;
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> operator[](std::string_view name) const {
    auto v = platform::header(r.headers, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
};

// A responder that records the answer and the thread that gave it.
struct Asked {
  // Shared with the responder, which may be called on another thread after this Asked has been
  // moved, as in a vector of them. It has to be declared before the future, which is taken from
  // it.
  std::shared_ptr<std::promise<Answered>> promise = std::make_shared<std::promise<Answered>>();
  std::future<Answered> future = promise->get_future();

  platform::Responder responder() {
    // The thread and time are taken as the answer is given, not when the test picks it up. A
    // second answer to one request would throw from set_value.
    return platform::Responder([p = promise](platform::SchemeResponse r) {
      p->set_value(Answered{std::move(r), std::this_thread::get_id(), thread_name(), std::chrono::steady_clock::now()});
    });
  }
  // A handler that never answers fails the test after the limit instead of hanging it. One call
  // per Asked: the future is empty after get.
  Answered get(std::chrono::seconds limit = 20s) {
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no answer in time");
    return future.get();
  }
};

// Notes the origin in force at each photo() call. The call comes from a reading thread and the
// test reads the list from its own, hence the mutex.
class StaticPhoto : public quorvella_app::AccountPhoto {
 public:
  explicit StaticPhoto(std::optional<fs::path> file) : file_(std::move(file)) {}
  std::optional<fs::path> photo() const override {
    std::lock_guard lock(mutex_);
    origins_.push_back(std::string(quorvella_core::sync::current_origin().value_or("none")));
    return file_;
  }
  std::vector<std::string> origins() const {
    std::lock_guard lock(mutex_);
    return origins_;
  }

 private:
  std::optional<fs::path> file_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> origins_;
};

class MediaScheme : public quorvella_test::Pictures {
 protected:
  variants::Pool pool = variants::start(db(), 0);
  platform::State state;
  quorvella_app::MediaThreads threads;

  void ready(std::shared_ptr<quorvella_core::blobs::Media> media = nullptr) {
    state.manage(
        std::make_shared<quorvella_app::MediaCore>(quorvella_app::MediaCore{db(), dir.path(), pool, std::move(media)}));
    // The pointer returned by get counts too, so it is taken off: a count of 3 here means that the
    // state holds 2. TearDown measures against this number.
    held_by_state = state.get<quorvella_app::MediaCore>().use_count() - 1;
  }
  platform::SchemeHandler handler() {
    // Built anew for each request, so a test that replaces threads between requests has the new
    // ones used.
    return quorvella_app::media_handler([this] { return &state; }, threads);
  }
  Asked send(std::string path, platform::Headers headers = {}) {
    Asked asked;
    handler()(platform::SchemeRequest{"GET", std::move(path), std::move(headers), {}}, asked.responder());
    return asked;
  }
  Answered ask(std::string path, platform::Headers headers = {}) {
    return send(std::move(path), std::move(headers)).get();
  }

  // A reading thread may still hold its finished job for a moment: let it go before the folder does.
  // The state keeps more than one reference of its own, so count from what it holds.
  void TearDown() override {
    // This pointer is one more holder, hence the + 1 below. The wait lasts up to 500 times 10 ms,
    // five seconds, and then the check reports a job that still holds the core.
    if (auto core = state.get<quorvella_app::MediaCore>()) {
      for (int i = 0; i < 500 && core.use_count() > held_by_state + 1; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(core.use_count(), held_by_state + 1) << "a reading thread still holds the core";
    }
  }
  long held_by_state = 0;

  fs::path put(const fs::path& relative, std::string_view bytes) {
    const fs::path file = dir / relative;
    fs::create_directories(file.parent_path());
    quorvella_test::write_file(file, bytes);
    return file;
  }
};

// Real pictures in three formats. The account's and people's photos are stored as ".img", so the
// type expected for them can't come from the file name.
const std::string png = quorvella_test::photo(8, 8, ".png");
const std::string webp = quorvella_test::photo(8, 8, ".webp");
const std::string jpeg = quorvella_test::photo(8, 8, ".jpg");
constexpr const char* person = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(MediaScheme, PhotosOriginsAndTheCoreNotYetThere) {
  // Before the record: 503 for every address, photos included.
  for (const char* path : {"/account/photo", "/img/x/512", "/prj_1/images/a.png"}) {
    auto a = ask(path);
    EXPECT_EQ(a.r.status, 503) << path;
    EXPECT_TRUE(a.r.body.empty());
    EXPECT_EQ(a["Access-Control-Allow-Origin"], "*");
  }
  ready();
  EXPECT_EQ(ask("/account/photo").r.status, 404);  // nobody signed in
  auto account = std::make_shared<StaticPhoto>(put("account.img", png));
  state.manage<quorvella_app::AccountPhoto>(account);
  put(fmt::format("people/{}.img", person), webp);
  put(fmt::format("people/{}.img", other), jpeg);
  put("people/plain.png", png);

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {"/account/photo", 200, "image/png", png, "no-cache"},
      {fmt::format("/people/{}/photo", person), 200, "image/webp", webp, "no-cache"},
      {fmt::format("/people/{}/photo", other), 200, "image/jpeg", jpeg, "no-cache"},
      {"/people/1b4e28ba-2fa1-11d2-883f-0016d3cca427/photo", 404, "", "", ""},  // no photo of this person
      {"/people//photo", 404, "", "", ""},
      {"/people/../../photo", 404, "", "", ""},  // not an id: nothing is looked up
      // Without "/photo" it is a film file path.
      {"/people/plain.png", 200, "image/png", png, "private, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    auto a = ask(c.path);
    EXPECT_EQ(a.r.status, c.status) << c.path;
    EXPECT_EQ(a.r.content_type, c.type) << c.path;
    EXPECT_EQ(a.r.body, c.body) << c.path;
    if (!c.cache.empty()) {
      EXPECT_EQ(a["Cache-Control"], c.cache) << c.path;
    }
    // Photos are read on a reading thread, never where the handler was called.
    EXPECT_NE(a.thread, std::this_thread::get_id()) << c.path;
    EXPECT_TRUE(a.thread_name.starts_with("protocol-")) << c.path << " on " << a.thread_name;
  }
  // Exactly one call: the earlier request came before the account was there, and the table asks
  // for its photo once. This must stay ahead of the loop below, which asks again.
  EXPECT_EQ(account->origins(), std::vector<std::string>{"system"});

  struct Origin {
    std::optional<std::string> sent;
    std::string echoed;
  };
  // Printable ASCII and the tab are echoed; the other control bytes tried, and bytes above 0x7F,
  // give "*", as does a request with no Origin.
  for (const auto& o : std::vector<Origin>{{std::nullopt, "*"},
                                           {"quorvella-app://localhost", "quorvella-app://localhost"},
                                           {"with\ttab", "with\ttab"},
                                           {"bad\x01origin", "*"},
                                           {"line\nbreak", "*"},
                                           {"caf\xc3\xa9", "*"}}) {
    platform::Headers h;
    if (o.sent) h.emplace_back("Origin", *o.sent);
    // Files that are there, one that isn't and a path out of the folder: failures need the header
    // too, or a page of another origin couldn't read their status.
    for (const char* path : {"/account/photo", "/people/plain.png", "/nothing/here.png", "/../x.png"}) {
      EXPECT_EQ(ask(path, h)["Access-Control-Allow-Origin"], o.echoed) << path;
    }
  }
}

TEST_F(MediaScheme, NoPathLeavesTheFilmsFolder) {
  ready();
  quorvella_test::TempDir outside;
  quorvella_test::write_file(outside / "secret.txt", "secret");
  const std::string o = outside.path().filename().string();
  // The paths below climb one level and go down by name, so both folders must be siblings.
  // Otherwise they would miss the secret file and prove nothing.
  ASSERT_EQ(outside.path().parent_path(), dir.path().parent_path());
  fs::create_directories(dir / "prj_1");
  // Links to a file, to a target that doesn't exist and to a folder. Their paths hold no "..", so
  // the text of the path alone can't tell that they lead out.
  fs::create_symlink(outside / "secret.txt", dir / "prj_1" / "link.txt");
  fs::create_symlink(outside / "gone.txt", dir / "prj_1" / "dangling.txt");
  fs::create_directory_symlink(outside.path(), dir / "prj_1" / "out");

  // The same escape is spelled with plain dots, with "%2e" in lower and upper case, with encoded
  // slashes and with a doubled first slash; then come the links and four control characters. The
  // last literal is split because "b" is a hex digit and would be read as part of \x01.
  for (const std::string& path : std::vector<std::string>{
           "/../" + o + "/secret.txt",
           "//../" + o + "/secret.txt",
           "/prj_1/../../" + o + "/secret.txt",
           "/%2e%2e/" + o + "/secret.txt",
           "/%2E%2E%2F" + o + "%2Fsecret.txt",
           "/..%2F" + o + "%2Fsecret.txt",
           "/prj_1%2F..%2F..%2F" + o + "%2Fsecret.txt",
           "/../" + o + "/new.mp4",  // a file not there yet, out of the folder
           "/prj_1/link.txt",
           "/prj_1/dangling.txt",
           "/prj_1/out/secret.txt",
           "/prj_1/out/clip.mp4",
           "/prj_1/a%00b.png",
           "/prj_1/a%0Ab.png",
           "/prj_1/a%7Fb.png",
           "/prj_1/a\x01"
           "b.png",
       }) {
    auto a = ask(path);
    EXPECT_EQ(a.r.status, 403) << path;
    EXPECT_TRUE(a.r.body.empty()) << path;
    EXPECT_EQ(a["Access-Control-Allow-Origin"], "*");
  }

  // Decoded once: "%252e%252e" is the folder "%2e%2e", inside.
  put("%2e%2e/inside.png", png);
  EXPECT_EQ(ask("/%252e%252e/inside.png").r.body, png);
  // 404 and not 403: after one decoding the first folder is literally named "%2e%2e", so the path
  // stays inside and finds nothing. A second decoding would turn it into "..".
  EXPECT_EQ(ask("/%252e%252e/" + o + "/secret.txt").r.status, 404);
  // An absolute path spelled with "%2F" is read under the folder, where nothing is.
  auto absolute = ask("/%2F" + (outside / "secret.txt").string().substr(1));
  EXPECT_EQ(absolute.r.status, 404);
  EXPECT_TRUE(absolute.r.body.empty());
  // A bad "%" sequence stays as it is, and invalid UTF-8 becomes U+FFFD.
  put("prj_1/100%.png", png);
  EXPECT_EQ(ask("/prj_1/100%.png").r.body, png);
  put("prj_1/a\xef\xbf\xbd.png", png);
  EXPECT_EQ(ask("/prj_1/a%FF.png").r.body, png);
}

TEST_F(MediaScheme, PictureSizesAreCachedOnlyOnceMade) {
  ready();
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(1200, 800), 1200, 800);
  const std::string path = fmt::format("/img/{}/512", p.hash);

  // No size has been made yet, so a substitute is sent: 200 so that the page has something to
  // show, "no-store" so that it isn't kept in place of the real size. The lower-case name works
  // like the "Origin" sent elsewhere.
  auto interim = ask(path, {{"origin", "quorvella-app://localhost"}});
  EXPECT_EQ(interim.r.status, 200);
  EXPECT_EQ(interim["Cache-Control"], "no-store");
  EXPECT_EQ(interim["Content-Length"], std::to_string(interim.r.body.size()));
  EXPECT_EQ(interim["Access-Control-Allow-Origin"], "quorvella-app://localhost");
  EXPECT_FALSE(interim.r.body.empty());

  // Makes the sizes. The same address now gives the stored 512.jpg byte for byte and may be cached
  // for a year, since the address holds the picture's hash.
  ASSERT_TRUE(variants::ensure(p.path, p.dir, p.hash, 1200, true));
  auto made = ask(path);
  EXPECT_EQ(made.r.status, 200);
  EXPECT_EQ(made.r.content_type, "image/jpeg");
  EXPECT_EQ(made["Cache-Control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(made.r.body, quorvella_test::read_file(p.dir / "variants" / p.hash / "512.jpg"));
  EXPECT_EQ(made["Content-Length"], std::to_string(made.r.body.size()));

  // A film file is the pool's whole-file answer, with no length of its own.
  auto file = ask("/" + p.path.lexically_relative(dir.path()).string());
  EXPECT_EQ(file.r.body, quorvella_test::read_file(p.path));
  EXPECT_EQ(file["Cache-Control"], "private, max-age=31536000, immutable");
  EXPECT_FALSE(file["Content-Length"]);
  // The page asks by the absolute path the records give, its slashes encoded.
  std::string absolute = "/";
  // For example "/a/b.png" becomes "/%2Fa%2Fb.png". Unlike the absolute path in the test above,
  // this one lies in the films folder, so the file is found.
  for (char c : p.path.string()) absolute += c == '/' ? std::string("%2F") : std::string(1, c);
  EXPECT_EQ(ask(absolute).r.body, quorvella_test::read_file(p.path));
  // A missing thumbnail is answered by the 512 size; the substitute is not cached.
  auto thumb = ask(fmt::format("/{}/thumbs/{}.webp", f.id, p.hash));
  EXPECT_EQ(thumb.r.status, 200);
  EXPECT_EQ(thumb.r.body, made.r.body);
  // 300 isn't a size on offer, unlike 256 and 512: a bad request rather than a missing file.
  EXPECT_EQ(ask(fmt::format("/img/{}/300", p.hash)).r.status, 400);
}

TEST_F(MediaScheme, VideoRanges) {
  ready();
  std::string bytes(1000, '\0');
  // 13 is odd, so the values repeat only after 256 bytes, and a slice taken a few bytes off can't
  // match the expected one.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  put("prj_1/videos/clip.mp4", bytes);

  struct Case {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::string body;
  };
  // A suffix counts from the end: "-5" of 1000 bytes starts at 995. The last byte is 999, so a
  // start of 1000 is already past the end and gets 416 with the size. A range that isn't taken is
  // ignored and gives the whole file with 200. The last literal is split so that "19" isn't read
  // into the \x01.
  const std::vector<Case> cases = {
      {"bytes=0-", 206, "bytes 0-999/1000", bytes},
      {"bytes=10-19", 206, "bytes 10-19/1000", bytes.substr(10, 10)},
      {"bytes=-5", 206, "bytes 995-999/1000", bytes.substr(995)},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5000-6000", 416, "bytes */1000", ""},
      {std::nullopt, 200, std::nullopt, bytes},
      {"bytes=0-1,5-6", 200, std::nullopt, bytes},  // more than one range: the whole file
      {"items=0-10", 200, std::nullopt, bytes},
      {"bytes=10-\x01"
       "19",
       200, std::nullopt, bytes},  // a control byte: no range at all
  };
  for (const auto& c : cases) {
    platform::Headers h;
    if (c.range) h.emplace_back("Range", *c.range);
    auto a = ask("/prj_1/videos/clip.mp4", h);
    const std::string label = c.range.value_or("none");
    EXPECT_EQ(a.r.status, c.status) << label;
    EXPECT_EQ(a.r.content_type, "video/mp4") << label;
    EXPECT_EQ(a["Accept-Ranges"], "bytes") << label;
    EXPECT_EQ(a["Content-Range"], c.content_range) << label;
    EXPECT_EQ(a.r.body, c.body) << label;
    EXPECT_EQ(a["Content-Length"], std::to_string(c.body.size())) << label;
    EXPECT_EQ(a["Cache-Control"], "private, max-age=31536000, immutable") << label;
  }
  // Not here and no cloud media engine: 404.
  EXPECT_EQ(ask("/prj_1/videos/gone.mp4", {{"range", "bytes=0-"}}).r.status, 404);
}

TEST_F(MediaScheme, AMissingVideoWaitsApartWhileTheReadingThreadsAnswerPictures) {
  auto engine = quorvella_test::FakeMedia::make();
  ready(engine);
  auto f = film();
  auto p = picture(f.id, quorvella_test::photo(600, 400), 600, 400);
  ASSERT_TRUE(variants::ensure(p.path, p.dir, p.hash, 600, true));
  const fs::path missing = dir / f.id / "videos" / (std::string(64, 'a') + ".mp4");
  fs::create_directories(missing.parent_path());
  // The file isn't on disk. The engine delivers its ten bytes after five seconds, long enough to
  // tell this wait from a picture's answer.
  engine->knows(missing, {.project = f.id,
                          .want = quorvella_core::blobs::Original{std::string(64, 'a')},
                          .bytes = "0123456789",
                          .delay = 5s,
                          .fails = false});
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> gets;  // thread and origin of each download wait
  engine->on_get([&] {
    std::lock_guard lock(mutex);
    gets.emplace_back(thread_name(), std::string(quorvella_core::sync::current_origin().value_or("none")));
  });

  const auto started = std::chrono::steady_clock::now();
  // The video goes first, so its wait is already under way when the pictures arrive. Fifty
  // pictures are far more than the six reading threads, so they have to queue behind whatever
  // holds a thread.
  Asked video = send("/" + missing.lexically_relative(dir.path()).string(), {{"range", "bytes=2-"}});
  std::vector<Asked> pictures;
  for (int i = 0; i < 50; ++i) pictures.push_back(send(fmt::format("/img/{}/256", p.hash)));
  std::set<std::string> names;
  for (auto& asked : pictures) {
    auto a = asked.get();
    EXPECT_EQ(a.r.status, 200);
    // Four seconds is below the video's five, so a picture held up until the download ends would
    // be late.
    EXPECT_LT(a.at - started, 4s) << "a picture waited for the video";
    EXPECT_NE(a.thread, std::this_thread::get_id());
    names.insert(a.thread_name);
  }
  for (const auto& name : names) {
    // "protocol-" is nine characters and one digit from 0 to 5 follows, for the six reading
    // threads; "protocol-video" would fail on its length.
    EXPECT_TRUE(name.size() == 10 && name.starts_with("protocol-") && name[9] >= '0' && name[9] <= '5') << name;
  }
  EXPECT_EQ(video.future.wait_for(0s), std::future_status::timeout);

  auto v = video.get();
  EXPECT_GE(v.at - started, 5s);
  EXPECT_EQ(v.thread_name, "protocol-video");
  EXPECT_NE(v.thread, std::this_thread::get_id());
  EXPECT_EQ(v.r.status, 206);
  EXPECT_EQ(v.r.body, "23456789");
  EXPECT_EQ(v["Content-Range"], "bytes 2-9/10");
  EXPECT_EQ(v["Content-Length"], "8");
  std::lock_guard lock(mutex);
  // The one-off thread sets no origin of its own.
  EXPECT_EQ(gets, (std::vector<std::pair<std::string, std::string>>{{"protocol-video", "none"}}));
}

TEST_F(MediaScheme, ThreadsThatCannotStartAnswer503) {
  auto engine = quorvella_test::FakeMedia::make();
  ready(engine);
  int tried = 0;
  // Plays a system with no thread to give: it returns nullopt, drops the body unrun and counts the
  // attempts.
  quorvella_app::StartThread refuse = [&](const std::string&, std::function<void()>) -> std::optional<std::thread> {
    ++tried;
    return std::nullopt;
  };
  quorvella_app::ReadPool none(refuse);
  EXPECT_EQ(none.threads(), 0u);
  EXPECT_EQ(tried, 6);
  // Both ways to run a job now fail: the pool has no threads, and a thread of its own is refused.
  // The lambda refers to a local pool, so no request may go through it after the test body.
  threads = {.pool = [&](std::unique_ptr<quorvella_app::MediaJob> job) { none.submit(std::move(job)); },
             .start = refuse};
  const fs::path missing = dir / "prj_1" / "videos" / "gone.mp4";
  engine->knows(missing, {.project = "prj_1", .want = quorvella_core::blobs::Original{"x"}, .bytes = "x"});
  for (const char* path : {"/img/x/512", "/account/photo", "/prj_1/videos/gone.mp4"}) {
    auto a = ask(path, {{"origin", "quorvella-app://localhost"}});
    EXPECT_EQ(a.r.status, 503) << path;
    EXPECT_EQ(a["Access-Control-Allow-Origin"], "quorvella-app://localhost") << path;
  }
  // Only the video asked for a new thread, which makes 6 + 1. The other two went to the empty
  // pool, which answered without trying to start threads again.
  EXPECT_EQ(tried, 7);

  // Some threads refused: the pool runs with the others.
  int n = 0;
  quorvella_app::ReadPool some([&](const std::string& name, std::function<void()> body) {
    // n runs from 0 to 5: 0, 2 and 4 start, 1, 3 and 5 are refused. The started threads keep the
    // numbers they were given, as the last check shows.
    return n++ % 2 == 0 ? quorvella_app::start_thread(name, std::move(body)) : std::nullopt;
  });
  EXPECT_EQ(some.threads(), 3u);
  threads.pool = [&](std::unique_ptr<quorvella_app::MediaJob> job) { some.submit(std::move(job)); };
  auto a = ask("/nothing.png");
  EXPECT_EQ(a.r.status, 404);
  EXPECT_TRUE(a.thread_name == "protocol-0" || a.thread_name == "protocol-2" || a.thread_name == "protocol-4")
      << a.thread_name;
}

}  // namespace
