/*
 * Exercises the media engine from single calls up to whole downloads, against a real local server
 * whose answers are scripted per route or per address. A download asks for an address, fetches the
 * bytes in ranges into a temporary file, checks the hash, places the file, records a row and
 * announces it; the tests break one step at a time and look at what is left behind. Request
 * counts, log lines and files on disk serve as evidence. Tests of waits and misses replace the
 * engine's clock, so no real minutes pass. The last tests need no server: they check partial
 * answers, placeholders and error texts directly.
 */
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/files.hpp"
#include "core/blobs/bring_back.hpp"
#include "core/blobs/bring_here.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/place.hpp"
#include "core/blobs/serving.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/keep.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
using blobs::Original;
using blobs::Size;
using blobs::Stop;
using quorvella_base::is_file;
using quorvella_server::AddressKnobs;
using quorvella_server::Knob;
using quorvella_test::MediaFixture;
using quorvella_test::noise;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One address knob set, the rest as they come.
template <class F>
AddressKnobs knobs(F set) {
  AddressKnobs k;
  set(k);
  return k;
}

// The count runs from the start of the test, so a later expectation includes the requests of the
// earlier steps.
std::size_t views(const MediaFixture& f) { return f.server->count("POST", "/v1/blobs/view-urls"); }

// These tests call the engine's request method directly, without a download around it, to see how
// one answer becomes a value or a stop.
class MediaCalls : public MediaFixture, public ::testing::Test {
 protected:
  Stop::Kind stop_of(const blobs::Stopped<quorvella_core::sync::net::Resp>& r) { return r.error().kind; }
  // The header sent is deliberately stale: unless a script answers first, the server refuses it
  // and the engine has to go through the token's refresh. The mark argument says whether a failure
  // to connect may set the halted flag.
  blobs::Stopped<quorvella_core::sync::net::Resp> call(bool mark = true) {
    return quorvella_test::await(rt.executor(), engine->call_as("/v1/blobs/view-urls", boost::json::object{{"items", boost::json::array{}}, {"project", "prj_a"}},
                                                                {{"authorization", "Bearer stale"}}, mark));
  }
};

TEST_F(MediaCalls, ARefusedTokenIsRefreshedOnceAndSentAgain) {
  auto first = call();
  ASSERT_TRUE(first.has_value());  // the stale header is refused, the fresh one taken
  EXPECT_EQ(first.value().status, 200);
  EXPECT_EQ(token->refreshed, 1);
  // One request with the stale header and one with the fresh header.
  EXPECT_EQ(views(*this), 2u);

  // With the refresh now answering false there is nothing new to send, so this call adds a single
  // request: 2 + 1 = 3.
  token->refreshes = false;
  auto refused = call();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(stop_of(refused), Stop::Kind::sign_in);
  EXPECT_EQ(views(*this), 3u);  // no second send
}

TEST_F(MediaCalls, AFailingResendIsOfflineAndLeavesTheFlagClear) {
  Knob reset;
  reset.reset = Knob::Reset::before_reading;
  // The first send gets the 401 and the resend meets the reset, so the failure happens after the
  // server has already answered once.
  server->script("POST", "/v1/blobs/view-urls", {Knob::json(401, R"({"error":"token refused"})"), reset});
  // Set beforehand so that the clearing can be seen. The resend's own failure must not set it
  // again, although the call was made with mark on.
  engine->set_halted(true);
  auto r = call();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(stop_of(r), Stop::Kind::offline);
  EXPECT_FALSE(engine->halted());  // the first answer cleared it
}

TEST_F(MediaCalls, StatusesMapToStopsOrPassThrough) {
  // An empty stop means the answer reaches the caller with its status unchanged: 403 and 499 are
  // for the caller to judge, while 500, 503 and 426 end the call.
  struct Case {
    int status;
    std::optional<Stop> stop;
  } cases[] = {{499, std::nullopt}, {403, std::nullopt}, {500, Stop::server(500)}, {503, Stop::server(503)}, {426, Stop::update()}};
  for (const auto& c : cases) {
    server->script("POST", "/v1/blobs/view-urls", {Knob::json(c.status, "{}")});
    auto r = call();
    if (c.stop) {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error(), *c.stop) << c.status;
    } else {
      ASSERT_TRUE(r.has_value()) << c.status;
      EXPECT_EQ(r.value().status, c.status);
    }
  }
  // These texts appear word for word in the log lines that other tests count, so quotes inside a
  // message have to come out escaped.
  EXPECT_EQ(Stop::server(500).debug(), "Server(500)");
  EXPECT_EQ(Stop::local("a \"b\"").debug(), "Local(\"a \\\"b\\\"\")");
}

TEST_F(MediaCalls, AnUnreachableServerMarksOfflineOnlyWhenAsked) {
  Knob reset;
  reset.reset = Knob::Reset::before_reading;
  server->script("POST", "/v1/blobs/view-urls", {reset});
  // The unmarked call goes first, because the flag has to be still clear to show that it left it
  // alone.
  EXPECT_EQ(stop_of(call(false)), Stop::Kind::offline);
  EXPECT_FALSE(engine->halted());
  EXPECT_EQ(stop_of(call(true)), Stop::Kind::offline);
  EXPECT_TRUE(engine->halted());
}

TEST_F(MediaCalls, PutOffFilesWaitLongerEachTime) {
  auto now = std::chrono::steady_clock::now();
  // The clock is read through a reference to now, so the test moves time by changing that
  // variable.
  engine->set_clock([&] { return now; });
  const blobs::Want want = Size{std::string(64, 'a'), "256"};
  engine->missed("prj_a", want);
  const std::string key = blobs::key_of("prj_a", want);
  // The key joins the film and the wanted file's debug text; misses are looked up by this exact
  // string.
  EXPECT_EQ(key, "prj_a|Size(\"" + std::string(64, 'a') + "\", \"256\")");
  EXPECT_EQ(engine->next_recheck(), now + 5s);
  // The first wait is 5 s and each further one is three times the last, up to 600 s: 5, 15, 45,
  // 135, 405, then 1215 cut to 600. The clock stands still in the loop, so each time is counted
  // from the same now.
  for (auto wait : {15s, 45s, 135s, 405s, 600s, 600s}) {
    // The second key has no recorded miss; putting it off along with the first must not disturb
    // the first one's wait.
    engine->later({key, "prj_a|Original(\"none\")"});
    EXPECT_EQ(engine->misses_now().at(key).at, now + wait);
  }
  now += 600s;
  EXPECT_FALSE(engine->next_recheck());  // forgotten 600 s after it was recorded
}

class MediaDownloads : public MediaFixture, public ::testing::Test {};

// Follows one download through all its steps, then asks again to show that a file already in place
// costs no request.
TEST_F(MediaDownloads, AFileIsBroughtInRangesCheckedPlacedAndAnnounced) {
  const std::string bytes = noise(12u << 20);
  const std::string hash = serve(bytes);
  picture(hash);
  // Subscribed before the download starts, so that its announcement can't be missed.
  auto rx = hub.subscribe();
  auto path = engine->get("prj_a", Original{hash}, 60s);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, film / "images" / (hash + ".png"));
  EXPECT_EQ(read(*path), bytes);
  // 12 MiB is 12582912 bytes and a range holds at most 8 MiB, 8388608 bytes: the first ends at
  // 8388607 and the second takes the 4 MiB left. Both ends of a range are inclusive.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-8388607", "bytes=8388608-12582911"}));
  EXPECT_EQ(query("SELECT rel, hash, kind, bytes, mime, here, saved_at IS NOT NULL FROM media_files"),
            "images/" + hash + ".png|" + hash + "|original|12582912|image/png|1|1");
  EXPECT_FALSE(fs::exists(film / "images" / ("." + hash + ".png.tmp-fetch")));
  bool ready = false;
  // Other events may come first, so they are read and passed over. The rounds are limited, which
  // makes a missing announcement fail the test instead of hanging it.
  for (int i = 0; i < 50 && !ready; ++i) {
    if (auto e = rx.try_recv(); e && std::holds_alternative<quorvella_core::hub::AppEvent>(*e)) {
      const auto& ev = std::get<quorvella_core::hub::AppEvent>(*e);
      if (const auto* m = ev.get_if<quorvella_core::hub::events::MediaReady>()) ready = m->hash == hash;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(ready);
  // Here now: no request at all.
  EXPECT_TRUE(engine->here("prj_a", Original{hash}));
  auto again = engine->fetching("prj_a", Original{hash});
  ASSERT_TRUE(again);
  // The object handed back already has its outcome, so a caller can treat it like a running
  // download without a special case.
  EXPECT_EQ(again->outcome(), true);
  EXPECT_EQ(views(*this), 1u);
}

TEST_F(MediaDownloads, TwoWaitersShareOneDownload) {
  const std::string hash = serve(noise(4096));
  picture(hash);
  // The delay keeps the first download under way long enough for the second thread to find it and
  // join.
  server->address_knobs("prj_a", hash + "|o", knobs([&](AddressKnobs& k) { k.slow = 300ms; }));
  std::optional<fs::path> a, b;
  std::thread one([&] { a = engine->get("prj_a", Original{hash}, 30s); });
  std::thread two([&] { b = engine->get("prj_a", Original{hash}, 30s); });
  one.join();
  two.join();
  EXPECT_TRUE(a && b && *a == *b);
  EXPECT_EQ(views(*this), 1u);
  EXPECT_EQ(server->blob_gets(), 1u);
}

// An address may be refused once for a chunk: the engine asks for a new one and sends the same
// range again. A second refusal of that chunk ends the download.
TEST_F(MediaDownloads, ARefusedAddressIsAskedAgainOncePerChunk) {
  const std::string hash = serve(noise(1000));
  picture(hash);
  server->address_knobs("prj_a", hash + "|o", knobs([&](AddressKnobs& k) { k.refuse = 1; }));
  EXPECT_TRUE(engine->get("prj_a", Original{hash}, 30s));
  EXPECT_EQ(views(*this), 2u);
  // 1000 bytes fit in one range, so the repeated entry is the same chunk sent again and not a
  // second chunk.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-999", "bytes=0-999"}));

  // Another seed, so that these bytes get a hash of their own and are not taken for the file
  // already brought.
  const std::string other = serve(noise(1000, 9));
  picture(other);
  server->address_knobs("prj_a", other + "|o", knobs([&](AddressKnobs& k) { k.refuse = 2; }));
  EXPECT_FALSE(engine->get("prj_a", Original{other}, 30s));
  EXPECT_FALSE(fs::exists(film / "images" / ("." + other + ".png.tmp-fetch")));
  EXPECT_FALSE(fs::exists(film / "images" / (other + ".png")));
}

TEST_F(MediaDownloads, AnExpiredOrAlteredAddressIsRefused) {
  const std::string hash = serve(noise(1000));
  picture(hash);
  server->address_knobs("prj_a", hash + "|o", knobs([&](AddressKnobs& k) { k.expiry = -10s; }));
  EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
  EXPECT_EQ(views(*this), 2u);  // a fresh address, expired too

  // An address with its signature changed.
  auto store = blobs::store::HttpStore::make_default(rt.executor(), server->ca_file().string());
  server->address_knobs("prj_a", hash + "|o", AddressKnobs{});
  auto got = quorvella_test::await(rt.executor(), store->get(server->base() + "/o/" + hash + "?a=a1&e=99999999999&s=00", std::nullopt));
  ASSERT_TRUE(got.has_value());
  // A refusal by the object store is an ordinary answer with a status, not an error of the
  // transport, so the result has a value.
  EXPECT_EQ(got.value().status, 403);
}

TEST_F(MediaDownloads, BytesOfAnotherHashAreNotKept) {
  const std::string hash = blobs::store::without_address("x", "y") == "x" ? std::string(64, 'b') : "";
  const std::string lie = std::string(64, 'c');
  picture(hash);
  const std::string blob = server->put_blob(noise(2000));
  // A smaller size has bytes of its own, so its blob's hash rightly differs from the picture's. It
  // has to be checked against the blob the server names.
  server->add_media("prj_a", hash, "256", blob, "image/jpeg");
  // Makes the server name 64 c's as the blob, which the 2000 bytes can't match.
  server->address_knobs("prj_a", hash + "|256", knobs([&](AddressKnobs& k) { k.blob = lie; }));
  quorvella_test::LogCapture log;
  auto rx = hub.subscribe();
  EXPECT_FALSE(engine->get("prj_a", Size{hash, "256"}, 30s));
  EXPECT_EQ(log.count("media: a file brought back didn't match its hash; not kept project=prj_a want=Size(\"" + hash + "\", \"256\")"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM media_files"), "0");
  // Bytes that fail the check must not be announced either: a listener would go looking for a file
  // that isn't there.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(fs::exists(film / "variants" / hash / ".256.jpg.tmp-fetch"));
}

// An original is named by the hash of its own bytes, so an answer naming another blob is already
// known to be wrong before a byte is fetched. A smaller size has no such rule and is checked by
// its bytes.
TEST_F(MediaDownloads, AnOriginalNamedByAnotherBlobSendsNoGet) {
  const std::string bytes = noise(2000);
  const std::string blob = server->put_blob(bytes);
  const std::string hash = std::string(64, 'd');
  picture(hash);
  server->add_media("prj_a", hash, "o", blob, "image/png");  // the server names its own blob
  quorvella_test::LogCapture log;
  EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
  EXPECT_EQ(server->blob_gets(), 0u);
  EXPECT_EQ(log.count("media: a file brought back didn't match its hash; not kept project=prj_a want=Original(\"" + hash + "\")"), 1);
  // The refusal comes before the destination is prepared, so not even the folder is made.
  EXPECT_FALSE(fs::exists(film / "images"));
}

TEST_F(MediaDownloads, ADroppedBodyIsOfflineThenTheFileIsBrought) {
  const std::string hash = serve(noise(100000));
  picture(hash);
  server->address_knobs("prj_a", hash + "|o", knobs([&](AddressKnobs& k) { k.drop = true; }));
  quorvella_test::LogCapture log;
  EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
  // A body cut off midway counts as a lost connection, so the engine is halted just as when the
  // server can't be reached.
  EXPECT_TRUE(engine->halted());
  EXPECT_FALSE(fs::exists(film / "images" / ("." + hash + ".png.tmp-fetch")));
  // Offline: a caller doesn't wait, yet the download starts and its answer clears the flag. The
  // failed download leaves the flight list just after its callers heard it: one asking in between
  // joins it and hears the failure again, so this asks until a new one is under way.
  server->address_knobs("prj_a", hash + "|o", AddressKnobs{});
  std::shared_ptr<quorvella_core::blobs::Fetching> f;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
    f = engine->fetching("prj_a", Original{hash});
    // An outcome of false is still the old failure, so the loop goes on. No outcome yet means a
    // new download is running, and true means it has already finished.
    if (!f || f->outcome() != std::optional<bool>(false)) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(f);
  EXPECT_EQ(f->wait_until(30s), true);
  EXPECT_TRUE(is_file(film / "images" / (hash + ".png")));
  EXPECT_FALSE(engine->halted());
  // No line names an address.
  for (const auto& line : log.lines()) {
    if (line.find("media:") == std::string::npos) continue;  // the server's own request log
    EXPECT_EQ(line.find("/o/"), std::string::npos) << line;
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  }
}

TEST_F(MediaDownloads, AFullDiskEvictsAndSaysSo) {
  const std::string hash = serve(noise(3000));
  picture(hash);
  int evicted = 0;
  engine->on_full_disk([&] { ++evicted; });
  // Stands in for the system's write and fails the same way, with -1 and errno set. The engine
  // reads errno to tell a full disk from other failures.
  engine->set_writer([](int, const void*, std::size_t) -> long {
    errno = ENOSPC;
    return -1;
  });
  quorvella_test::LogCapture log;
  EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
  EXPECT_EQ(evicted, 1);
  EXPECT_EQ(log.count("media: couldn't bring a file back: Local(\"This computer is out of space.\") project=prj_a want=Original(\"" + hash + "\")"), 1);
  EXPECT_FALSE(fs::exists(film / "images" / ("." + hash + ".png.tmp-fetch")));
}

// Someone else may put the file in place while the download runs. The waiter is still told true,
// because the file is there, but the engine leaves the content alone and adds no row for a file it
// didn't place.
TEST_F(MediaDownloads, ADestinationPlacedMeanwhileWinsAndNothingIsRecorded) {
  const std::string bytes = noise(3000);
  const std::string hash = serve(bytes);
  picture(hash);
  // The delay leaves time to write the other file before the download reaches its placing step.
  server->address_knobs("prj_a", hash + "|o", knobs([&](AddressKnobs& k) { k.slow = 500ms; }));
  auto f = engine->fetching("prj_a", Original{hash});
  ASSERT_TRUE(f);
  fs::create_directories(film / "images");
  { std::ofstream(film / "images" / (hash + ".png")) << "theirs"; }
  EXPECT_EQ(f->wait_until(30s), true);
  EXPECT_EQ(read(film / "images" / (hash + ".png")), "theirs");
  EXPECT_EQ(query("SELECT count(*) FROM media_files"), "0");

  // place_new never writes over a file.
  const fs::path tmp = dir / "t";
  { std::ofstream(tmp) << "new"; }
  auto placed = blobs::place_new(tmp, film / "images" / (hash + ".png"));
  ASSERT_TRUE(placed.has_value());
  // False inside a successful result means the destination was taken; it is not an error. The
  // temporary file is still there afterwards, which the next placing relies on.
  EXPECT_FALSE(placed.value());
  placed = blobs::place_new(tmp, dir / "fresh");
  ASSERT_TRUE(placed.has_value());
  EXPECT_TRUE(placed.value());
  EXPECT_EQ(read(dir / "fresh"), "new");
}

TEST_F(MediaDownloads, AKeptFolderIsAskedFirstAndGetsNoFile) {
  const std::string hash = serve(noise(3000));
  picture(hash);
  // The folder is registered as kept before it exists. The download has to ask about that before
  // it makes the folder or fetches bytes, so neither may happen.
  quorvella_core::bring::keep::add(film / "images");
  EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
  EXPECT_FALSE(fs::exists(film / "images"));
  EXPECT_EQ(server->blob_gets(), 0u);
}

TEST_F(MediaDownloads, AMissIsNotAskedAgainForTenMinutes) {
  auto now = std::chrono::steady_clock::now();
  engine->set_clock([&] { return now; });
  const std::string hash = std::string(64, 'e');
  // Only the picture row exists; the server was given no such file, so the download ends as a
  // miss.
  picture(hash);
  auto f = engine->fetching("prj_a", Original{hash});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->wait_until(30s), false);
  EXPECT_EQ(engine->misses_now().size(), 1u);
  // One second short of the 600 s for which a miss is remembered, so the next question must still
  // be answered from memory.
  now += 599s;
  // The ended download leaves the flight list a moment after its outcome is told, and one asking
  // in between joins it: the clock moves on once the miss alone answers.
  auto again = engine->fetching("prj_a", Original{hash});
  // The same pointer means the ended download was joined; a different one is a new answer, made
  // from the miss. The wait here is real time, as the engine's clock is the test's own.
  for (int i = 0; i < 5000 && again == f; ++i) {
    std::this_thread::sleep_for(1ms);
    again = engine->fetching("prj_a", Original{hash});
  }
  ASSERT_NE(again, f) << "the first download never left the flight list";
  EXPECT_EQ(again->outcome(), false);
  EXPECT_EQ(views(*this), 1u);
  // 599 s + 1 s reaches the limit exactly, and at the limit the server is asked again.
  now += 1s;
  EXPECT_EQ(engine->fetching("prj_a", Original{hash})->wait_until(30s), false);
  EXPECT_EQ(views(*this), 2u);
}

TEST_F(MediaDownloads, NobodySignedInAsksNothing) {
  // The token then gives no headers at all, and the engine must stop before sending anything, not
  // send a request without them.
  token->signed_in = false;
  const std::string hash = serve(noise(10));
  picture(hash);
  EXPECT_FALSE(engine->get("prj_a", Original{hash}, 30s));
  EXPECT_EQ(views(*this), 0u);
}

TEST_F(MediaDownloads, APngSizeGoesToItsTwin) {
  const std::string hash = std::string(64, 'f');
  picture(hash);
  // Lists the bytes under the picture's hash as size 512, while the blob keeps the hash of its own
  // bytes.
  serve(noise(500), "512", "image/png", hash);
  auto path = engine->get("prj_a", Size{hash, "512"}, 30s);
  ASSERT_TRUE(path);
  // The type the server reports picks the extension: an image/jpeg size goes to a .jpg name, a PNG
  // one to .png beside it. Asking whether the size is here has to find the .png too.
  EXPECT_EQ(*path, film / "variants" / hash / "512.png");
  EXPECT_TRUE(engine->here("prj_a", Size{hash, "512"}));
}

// A path is taken for an original or a size only when its folder, its hash and its size name all
// fit; anything else inside the film is wanted as a plain file by its relative path. A hash has 64
// hex digits in either case and keeps its spelling, so one of 63 falls back to a plain file, as do
// the unlisted sizes 500 and 4096.
TEST_F(MediaDownloads, PathsNameWantedFiles) {
  const std::string h(64, 'a');
  const std::string upper(64, 'A');
  struct Case {
    std::string rel;
    std::optional<blobs::Want> want;
  } cases[] = {
      {"images/" + h + ".png", Original{h}},
      {"videos/" + upper + ".mp4", Original{upper}},
      {"images/" + h.substr(1) + ".png", blobs::File{"images/" + h.substr(1) + ".png"}},
      {"images/sub/" + h + ".png", blobs::File{"images/sub/" + h + ".png"}},
      {"posters/" + h + ".webp", Size{h, "poster"}},
      {"thumbs/" + h + ".webp", Size{h, "thumb"}},
      {"variants/" + h + "/512.jpg", Size{h, "512"}},
      {"variants/" + h + "/500.jpg", blobs::File{"variants/" + h + "/500.jpg"}},
      {"variants/" + h + "/4096.jpg", blobs::File{"variants/" + h + "/4096.jpg"}},
      {"docs/a.pdf", blobs::File{"docs/a.pdf"}},
      {"context.md", blobs::File{"context.md"}},
      {"", std::nullopt},
      {"docs/../../x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = engine->want_of(c.rel.empty() ? fs::path(film.string() + "/") : film / c.rel);
    // The film folder itself and a path that climbs out of the film name nothing: "docs/../../x"
    // goes one step down and two up.
    if (!c.want) {
      EXPECT_FALSE(got) << c.rel;
      continue;
    }
    ASSERT_TRUE(got) << c.rel;
    EXPECT_EQ(got->first, "prj_a");
    EXPECT_EQ(got->second, *c.want) << c.rel;
  }
  EXPECT_FALSE(engine->want_of(film));
  EXPECT_FALSE(engine->want_of(films / "l" / ("images/" + h + ".png")));  // not an account film
  // A film without an account has nothing to be brought from the server, so its files count as
  // here even though none was written.
  EXPECT_TRUE(engine->here("prj_l", Original{h}));
}

// Without a database given, the engines of the process are tried until one knows the path. With a
// database given, that one's engine alone may answer.
TEST_F(MediaDownloads, BringBackTriesEveryEngineInTurn) {
  quorvella_test::TempDir other_dir;
  // This database has no film rows, so its engine can't place the path, and the search has to go
  // on to the fixture's engine.
  auto other_db = quorvella_test::open_db(other_dir / "quorvella.db");
  auto store = blobs::store::HttpStore::make_default(rt.executor(), server->ca_file().string());
  auto other = blobs::Engine::make(other_db, hub, transport, store, token, rt);
  const std::string hash = serve(noise(700));
  picture(hash);
  const fs::path path = film / "images" / (hash + ".png");
  EXPECT_TRUE(blobs::bring_back(path, 30s));
  EXPECT_EQ(blobs::engine_of(other_db), other);
  EXPECT_EQ(blobs::engine_of(db), engine);
  EXPECT_FALSE(blobs::bring_here(other_db, film / "images" / "x.png", 1s));

  // Asked with a database, only that database's engine brings a file; one without an engine
  // brings nothing, though an engine of the process knows the path.
  quorvella_test::TempDir lone_dir;
  auto lone_db = quorvella_test::open_db(lone_dir / "quorvella.db");
  // 701 bytes against 700 give a second hash, so this file can't be here from the step before.
  const std::string second = serve(noise(701));
  picture(second);
  const fs::path later = film / "images" / (second + ".png");
  EXPECT_FALSE(blobs::coming_back(lone_db, later));
  EXPECT_FALSE(blobs::bring_here(lone_db, later, 1s));
  EXPECT_FALSE(fs::exists(later));
  EXPECT_TRUE(blobs::bring_here(db, later, 30s));
}

TEST_F(MediaDownloads, AVideoIsAnsweredInPartsWhileItArrivesAndNeverCached) {
  const std::string bytes = noise(3u << 20);
  const std::string hash = serve(bytes, "o", "video/mp4");
  // The video's row gives the engine the .mp4 extension for this hash; the picture helper writes
  // only image rows.
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    quorvella_test::exec(*db.conn(), "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, "
                                     "playable, bytes, hash, ext, created_at) VALUES ('v1', 'r1', 'prj_a', 0, 64, 64, 1000, "
                                     "25, 1, 1, 0, '" + hash + "', 'mp4', 't0')");
  });
  server->address_knobs("prj_a", hash + "|o", knobs([&](AddressKnobs& k) { k.slow = 2s; }));
  const fs::path path = film / "videos" / (hash + ".mp4");
  // Nothing is written for 2 s; the first answer is what has arrived once bytes come: the whole
  // from the placed file, or what is written so far from the temporary file, unverified and never
  // to be cached. Which of the two depends on how fast the rest follows.
  auto first = engine->serve_missing(path, std::string_view("bytes=0-"));
  ASSERT_TRUE(first.has_value());
  const std::size_t n = first.value().body.size();
  ASSERT_GT(n, 0u);
  EXPECT_EQ(first.value().status, 206);
  // The total after the slash is the whole file, 3 MiB = 3145728 bytes, even when fewer have
  // arrived; that tells a player there is more to ask for.
  EXPECT_EQ(first.value().content_range, fmt::format("bytes 0-{}/3145728", n - 1));
  // Part of a file can't be checked against its hash, so an answer shorter than the whole has to
  // carry the unverified mark.
  EXPECT_TRUE(first.value().unverified || n == bytes.size()) << n;
  EXPECT_TRUE(std::equal(first.value().body.begin(), first.value().body.end(), bytes.begin(),
                         [](std::byte a, char b) { return a == static_cast<std::byte>(b); }));
}

TEST(MediaParts, APartOfWhatIsWrittenComesFromTheTemporaryFile) {
  quorvella_test::TempDir dir;
  blobs::Fetching f(dir / "v.mp4", dir / ".v.mp4.tmp-fetch");
  EXPECT_FALSE(blobs::partial_range(f, std::nullopt));  // no size yet
  // The full size comes from outside the temporary file, and without it no Content-Range can be
  // written.
  f.total = 10'000'000;
  const std::string bytes = noise(5u << 20);
  { std::ofstream(f.tmp_path, std::ios::binary) << bytes.substr(0, 1000); }
  // Reported after the bytes are in the file: readers trust this count, so raising it first would
  // let them ask for bytes not yet written.
  f.wrote(1000);
  auto part = blobs::partial_range(f, std::nullopt);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->content_range, "bytes 0-999/10000000");
  EXPECT_TRUE(part->unverified);
  // Bytes 0 to 999 are written, so a range starting at 1000 has nothing to give yet. It gets no
  // answer, just like a range that can't be parsed.
  EXPECT_FALSE(blobs::partial_range(f, std::string_view("bytes=1000-")));
  EXPECT_FALSE(blobs::partial_range(f, std::string_view("bytes=x-")));
  EXPECT_EQ(blobs::partial_range(f, std::string_view("bytes=10-19"))->content_range, "bytes 10-19/10000000");
  { std::ofstream(f.tmp_path, std::ios::binary) << bytes; }
  f.wrote(bytes.size());
  // The space in front and the plus sign are accepted. One answer holds at most 4 MiB, 4194304
  // bytes, so it ends at 4194303 although 5 MiB are written.
  EXPECT_EQ(blobs::partial_range(f, std::string_view(" bytes=+0-"))->content_range, "bytes 0-4194303/10000000");
  // Only 10 of the 20 bytes asked for exist. The read fails as a whole, so a caller never gets
  // fewer bytes than its headers promise.
  auto short_read = blobs::read_range(f.tmp_path, bytes.size() - 10, 20);
  EXPECT_FALSE(short_read.has_value());
}

// In a PNG the 8-byte signature and the first chunk's length and type take 16 bytes; width and
// height follow as big-endian 32-bit numbers. at() throws if the data is shorter than that.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::byte>& png) {
  auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(png.at(at + i));
    return v;
  };
  return {be(16), be(20)};
}

// The longer side becomes 32 and the other keeps the proportion, but not below 1: 1000x500 gives
// 32x16, and 10x1000 would give 0.32 and is raised to 1. A side of zero has no proportion, so the
// result is a 32x32 square.
TEST(MediaParts, PlaceholdersKeepThePicturesShape) {
  struct Case {
    std::uint32_t w, h, pw, ph;
  } cases[] = {{0, 0, 32, 32}, {0, 10, 32, 32}, {1000, 500, 32, 16}, {10, 1000, 1, 32}, {7, 7, 32, 32}, {100, 1, 32, 1}};
  for (const auto& c : cases) EXPECT_EQ(png_size(blobs::placeholder_png(c.w, c.h)), std::pair(c.pw, c.ph)) << c.w << "x" << c.h;
  EXPECT_EQ(blobs::placeholder_rgb(), (std::array<std::uint8_t, 3>{0x2e, 0x2e, 0x2e}));
  // The digits are read in pairs, and a plus sign in a pair is accepted: "+f" gives 0x0f. A text
  // that doesn't parse falls back to the placeholder grey.
  EXPECT_EQ(blobs::colour_of("#12ab+f"), (std::array<std::uint8_t, 3>{0x12, 0xab, 0x0f}));
  EXPECT_EQ(blobs::colour_of("##1"), (std::array<std::uint8_t, 3>{0x2e, 0x2e, 0x2e}));
}

// The message holds the address in three forms: without its query, as a bare host and port, and in
// full. Replacing the full address alone would leave the first two in the log.
TEST(MediaStore, AnErrorNeverNamesTheAddress) {
  const std::string url = "https://127.0.0.1:4431/o/abc?a=a1&e=1&s=ff";
  const std::string text = blobs::store::without_address(
      "GET https://127.0.0.1:4431/o/abc: Could not connect to 127.0.0.1 port 4431: " + url, url);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("/o/abc"), std::string::npos) << text;
}

}  // namespace
