// Saving an account film's files to the local server: one PUT or parts, resumed from the row
// after a quit, the answers that park, put off or fail a file, and the rows due in their order.

#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "base/json.hpp"
#include "core/blobs/engine/engine.hpp"
#include "core/blobs/engine/records.hpp"
#include "core/blobs/engine/upload.hpp"
#include "core/blobs/retry_refused.hpp"
#include "core/db/time.hpp"
#include "core/sync/origin.hpp"
#include "server/blobs.hpp"
#include "tests/core/blobs/engine_fixture.hpp"
#include "tests/support/await.hpp"
#include "tests/server/send.hpp"
#include "tests/support/migrate_to.hpp"

namespace {

namespace blobs = quorvella_core::blobs;
namespace fs = std::filesystem;
namespace json = quorvella_base::json;
using quorvella_server::Knob;
using quorvella_server::PutKnob;
using quorvella_test::exec;
using quorvella_test::noise;
using namespace std::chrono_literals;

// Drives the fixture's media engine through whole save passes against its local server and judges
// each pass by what it leaves behind. A helper writes a file and registers it as a media_files
// row, save_all runs one pass, and the test then reads the row, the request bodies the server
// recorded and its count of PUTs. Rows, saves and counters carry over from one pass to the next
// within a test, so the order of steps matters and counts are often taken as differences. The
// constant is the piece size the tests count with, 8 MiB or 8,388,608 bytes.
constexpr std::size_t part = 8u << 20;

class MediaUploads : public quorvella_test::MediaFixture, public ::testing::Test {
 protected:
  MediaUploads() {
    // Files are due only in a film whose head is above 0, so without this row a pass over prj_a
    // would find nothing to save.
    exec(*db.conn(), "INSERT INTO sync_state (account_id, project_id, cursor, head) VALUES ('user-1', 'prj_a', 3, 3)");
  }
  // Some tests install a clock that captures a local by reference, so it has to be taken out
  // before the next test runs.
  ~MediaUploads() override { quorvella_core::db::set_clock(nullptr); }

  // Writes the file into the film folder and registers it; answers its path in the folder.
  std::string add(const std::string& rel, const std::string& bytes, const std::string& kind = "size",
                  std::optional<std::string> of_hash = {}, std::optional<std::string> of_size = {},
                  const std::string& project = "prj_a", fs::path dir = {}) {
    // An empty dir stands for prj_a's own folder; a caller naming another project passes that
    // film's folder too.
    if (dir.empty()) dir = film;
    fs::create_directories((dir / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // file is registered.
    std::ofstream(dir / rel, std::ios::binary) << bytes;
    blobs::Found found{rel, std::move(of_hash), std::move(of_size), kind};
    EXPECT_TRUE(blobs::register_file(*db.conn(), project, dir, found).value());
    return rel;
  }
  // The name is the hash of the bytes, so equal bytes would give the same path. Tests that need
  // several originals use a different noise seed for each.
  std::string original(const std::string& bytes, const std::string& project = "prj_a", fs::path dir = {}) {
    return add("images/" + quorvella_base::blake3_hex(bytes) + ".png", bytes, "original", {}, {}, project, dir);
  }
  // The picture named by its hash in of need not exist; tests pass 64 equal letters.
  std::string picture_size(const std::string& of, const std::string& px, const std::string& bytes) {
    return add("variants/" + of + "/" + px + ".jpg", bytes, "size", of, px);
  }
  // Runs one pass to its end on the given engine, or on the fixture's when null. A value means the
  // pass ran, not that each file was saved: a refused or failed file leaves its error in its row
  // and the pass still returns a value.
  blobs::Stopped<void> save_all(std::shared_ptr<blobs::Engine> e = nullptr) {
    if (!e) e = engine;
    auto headers = quorvella_test::await(rt.executor(), token->headers());
    return quorvella_test::await(rt.executor(), e->save_all(*headers));
  }
  // Columns come back joined by "|", with NULL as "-". With the default columns "1|-|-|0|-" reads
  // as saved, no open save, no parts kept, no failed attempts, no error.
  std::string row(const std::string& rel, const std::string& columns = "saved_at IS NOT NULL, save_id, parts, attempts, error") {
    return query("SELECT " + columns + " FROM media_files WHERE rel = '" + rel + "'");
  }
  // Bodies are in the order of arrival, and requests answered by a script are among them.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server->requests())
      if (r.method == "POST" && r.path == path) out.push_back(r.body);
    return out;
  }
  // A running total for the server, so a test with an earlier pass compares it before and after.
  std::size_t puts() const { return server->blobs().puts(); }
};

TEST_F(MediaUploads, OnePutAndThreePartsAreSavedAndCommittedInOrder) {
  const std::string small = noise(1000, 1);
  // Two full pieces and a last one of 5 bytes, so three parts.
  const std::string big = noise(2 * part + 5, 2);
  const std::string a = original(small);
  const std::string b = original(big);
  ASSERT_TRUE(save_all().has_value());

  EXPECT_EQ(row(a), "1|-|-|0|-");
  EXPECT_EQ(row(b), "1|-|-|0|-");
  EXPECT_EQ(server->blobs().held("prj_a", quorvella_base::blake3_hex(small) + "|o"), quorvella_base::blake3_hex(small));
  EXPECT_EQ(server->blobs().held("prj_a", quorvella_base::blake3_hex(big) + "|o"), quorvella_base::blake3_hex(big));
  // One PUT for the small file and three for the big one.
  EXPECT_EQ(puts(), 4u);
  // The one PUT commits no parts; the parts go ascending, each with its tag, keys in order.
  auto commits = bodies("/v1/blobs/commit");
  ASSERT_EQ(commits.size(), 2u);
  // The save's id is the server's choice, so the comparison stops just before it.
  EXPECT_TRUE(commits[0].starts_with(R"({"parts":[],"save":")")) << commits[0];
  std::string expected = R"({"parts":[)";
  for (int n = 1; n <= 3; ++n) {
    // For n = 3 the offset is 16,777,216 and substr gives the 5 bytes that are left. The tag
    // expected for a part is the hash of that piece in quotes, which JSON escapes.
    const std::string piece = big.substr((n - 1) * part, part);
    expected += fmt::format(R"({}{{"etag":"\"{}\"","n":{}}})", n > 1 ? "," : "", quorvella_base::blake3_hex(piece), n);
  }
  EXPECT_TRUE(commits[1].starts_with(expected + R"(],"save":")")) << commits[1].substr(0, 300);
  // The request for addresses: keys in order, "of" and "rel" only where they belong.
  EXPECT_EQ(bodies("/v1/blobs/upload-urls")[0],
            fmt::format(R"({{"items":[{{"bytes":1000,"hash":"{}","mime":"application/octet-stream"}},{{"bytes":{},"hash":"{}","mime":"application/octet-stream"}}],"project":"prj_a"}})",
                        quorvella_base::blake3_hex(small), big.size(), quorvella_base::blake3_hex(big)));
  // Saved rows are never asked about again.
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(bodies("/v1/blobs/upload-urls").size(), 1u);
}

TEST_F(MediaUploads, AQuitAfterTwoPartsResumesWithTheThirdOrStartsAgainUnderAnotherSave) {
  const std::string big = noise(2 * part + 7, 3);
  const std::string hash = quorvella_base::blake3_hex(big);
  const std::string rel = original(big);
  // The connection drops as part 3 goes: the program quits there.
  Knob reset;
  reset.reset = Knob::Reset::before_reading;
  // The path carries the save's id and the part number. This is the test's first save, hence sv1;
  // the second file below gets sv2.
  server->script("PUT", "/o/up/sv1/3", {reset});
  auto stopped = save_all();
  server->script("PUT", "/o/up/sv1/3", {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, blobs::Stop::Kind::offline);
  const std::string save = row(rel, "save_id");
  // The tags of parts 1 and 2 must already be in the row when the pass stops, since the next pass
  // learns from there what is left to send.
  EXPECT_EQ(row(rel, "json_extract(parts, '$.1') IS NOT NULL, json_extract(parts, '$.2') IS NOT NULL, "
                     "json_extract(parts, '$.3') IS NULL"),
            "1|1|1");

  // The same save: part 3 only.
  const std::size_t before = puts();
  // The stop left the row due, so the next pass takes it up at once without next_try being reset.
  ASSERT_TRUE(save_all().has_value());
  // Resuming asks by save id and missing part numbers, in place of the items list of a first
  // request.
  EXPECT_EQ(bodies("/v1/blobs/upload-urls").back(), R"({"parts":[3],"save":")" + save + R"("})");
  EXPECT_EQ(puts() - before, 1u);
  EXPECT_EQ(row(rel), "1|-|-|0|-");
  EXPECT_EQ(server->blobs().held("prj_a", hash + "|o"), hash);

  // Another save named on resuming: every part again.
  const std::string other = noise(2 * part + 9, 4);
  const std::string rel2 = original(other);
  server->script("PUT", "/o/up/sv2/3", {reset});
  ASSERT_FALSE(save_all().has_value());
  server->script("PUT", "/o/up/sv2/3", {});
  // The server has lost that save and hands out a new one.
  const std::string fresh_items = fmt::format(R"({{"items":[{{"bytes":{},"hash":"{}","mime":"application/octet-stream"}}],"project":"prj_a"}})",
                                              other.size(), quorvella_base::blake3_hex(other));
  // Asking the server directly opens a real save, so the PUTs and the commit that follow the
  // scripted answer are accepted.
  const std::string fresh = quorvella_test::send_as(rt, *server, "POST", "/v1/blobs/upload-urls", "user-1", fresh_items);
  // The answer begins with the status and a space, "200 ", four characters before the JSON.
  auto answer = json::parse_strict(fresh.substr(4)).value();
  // The answer to a resume is the single item itself, not an items list, so the first item is
  // taken out of its array.
  server->script("POST", "/v1/blobs/upload-urls", {Knob::json(200, json::write(answer.at("items").as_array()[0]))});
  const std::size_t again = puts();
  auto resumed = save_all();
  server->script("POST", "/v1/blobs/upload-urls", {});
  ASSERT_TRUE(resumed.has_value());
  // Tags kept for parts 1 and 2 belong to the old save and can't be committed under the new one,
  // so all three parts go again.
  EXPECT_EQ(puts() - again, 3u);
  EXPECT_EQ(row(rel2, "saved_at IS NOT NULL"), "1");
}

TEST_F(MediaUploads, AFileSentWholeBeforeAQuitCommitsWithoutAnotherPut) {
  const std::string bytes = noise(5000, 5);
  const std::string rel = original(bytes);
  Knob reset;
  reset.reset = Knob::Reset::before_reading;
  server->script("POST", "/v1/blobs/commit", {reset});
  ASSERT_TRUE(save_all().has_value());  // put off, the save kept
  // A file sent in one PUT is noted under "0", which can't clash with parts, numbered from 1.
  EXPECT_EQ(row(rel, "saved_at IS NULL, save_id IS NOT NULL, parts"), R"(1|1|{"0":"sent"})");
  server->script("POST", "/v1/blobs/commit", {});
  // The lost commit put the row off to a later time; zero makes it due now.
  exec(*db.conn(), "UPDATE media_files SET next_try = 0");
  const std::size_t before = puts();
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(row(rel), "1|-|-|0|-");
}

TEST_F(MediaUploads, AnEmptyFileInPartsCommitsAtOnce) {
  const std::string rel = original("");
  // With no parts listed there is nothing to PUT, and the commit follows directly with an empty
  // list.
  server->script("POST", "/v1/blobs/upload-urls", {Knob::json(200, R"({"items":[{"parts":[],"save":"sv_empty"}]})")});
  server->script("POST", "/v1/blobs/commit", {Knob::json(200, "{}")});
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(puts(), 0u);
  EXPECT_EQ(bodies("/v1/blobs/commit"), std::vector<std::string>{R"({"parts":[],"save":"sv_empty"})"});
  EXPECT_EQ(row(rel), "1|-|-|0|-");
}

TEST_F(MediaUploads, FailingPartsRestartTheSave) {
  // Each knob names a part, then the status and tag its PUT gets. Part 3 refused twice costs one
  // fresh request for addresses before the file fails, so asked is 2; a 500 fails at once. A 200
  // or 204 without a usable tag fails too, as the commit needs the tag.
  struct Case {
    std::vector<PutKnob> knobs;
    std::string error;
    std::size_t asked;  // requests for addresses
  } cases[] = {
      {{{3, 403}, {3, 403}}, "part 3: store 403", 2},
      {{{1, 500}}, "part 1: store 500", 1},
      {{{1, 0, PutKnob::Tag::none}}, "part 1: store 200", 1},
      {{{2, 204, PutKnob::Tag::control}}, "part 2: store 204", 1},
  };
  unsigned seed = 10;
  for (const auto& c : cases) {
    // Each case gets its own seed and file. Files failed by earlier cases are waiting out their
    // back-off, so they don't add to this case's requests.
    const std::string big = noise(2 * part + 1, ++seed);
    const std::string rel = original(big);
    server->blobs().put_knobs("prj_a", quorvella_base::blake3_hex(big) + "|o", c.knobs);
    const std::size_t before = bodies("/v1/blobs/upload-urls").size();
    ASSERT_TRUE(save_all().has_value());
    // The save id and parts are cleared with the failure, so a later try starts from the first
    // part.
    EXPECT_EQ(row(rel), "0|-|-|1|" + c.error) << c.error;
    EXPECT_EQ(bodies("/v1/blobs/upload-urls").size() - before, c.asked) << c.error;
  }
  // A part refused once is asked for again, from it to the last, and goes the second time.
  const std::string big = noise(2 * part + 1, 30);
  const std::string rel = original(big);
  server->blobs().put_knobs("prj_a", quorvella_base::blake3_hex(big) + "|o", {{2, 403}});
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(row(rel), "1|-|-|0|-");
  // Part 1 keeps its tag, while part 3, not yet sent, gets a new address along with part 2.
  EXPECT_TRUE(bodies("/v1/blobs/upload-urls").back().starts_with(R"({"parts":[2,3],"save":")"));
}

TEST_F(MediaUploads, RefusedFilmsAreParkedUntilTheirRoleChanges) {
  const std::string a = original(noise(100, 40));
  const std::string b = original(noise(100, 41));
  server->script("POST", "/v1/blobs/upload-urls", {Knob::json(403, R"({"error":"not_allowed"})")});
  ASSERT_TRUE(save_all().has_value());
  // The largest 64-bit integer as next_try means no pass finds the row due. One 403 parks both
  // rows, as they were asked for in one request.
  EXPECT_EQ(row(a, "error, next_try, attempts"), "refused|9223372036854775807|1");
  EXPECT_EQ(row(b, "error, next_try, attempts"), "refused|9223372036854775807|1");
  server->script("POST", "/v1/blobs/upload-urls", {});
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(bodies("/v1/blobs/upload-urls").size(), 1u);  // parked: not asked again

  auto retried = blobs::retry_refused(*db.conn(), "prj_a");
  ASSERT_TRUE(retried.has_value());
  // The count is of rows made due again; their error and attempts are cleared as well.
  EXPECT_EQ(retried.value(), 2);
  EXPECT_EQ(row(a, "error, next_try, attempts"), "-|0|0");
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(row(a, "saved_at IS NOT NULL"), "1");
  EXPECT_EQ(row(b, "saved_at IS NOT NULL"), "1");
}

TEST_F(MediaUploads, AMismatchRepairsASizeButNeverAnOriginal) {
  const std::string of = std::string(64, 'e');
  const std::string size = picture_size(of, "256", "first bytes");
  const std::string orig = original(noise(300, 50));
  // Both change on disk after they were registered.
  std::ofstream(film / size, std::ios::binary) << "\xFF\xD8\xFF other bytes";
  // The new content is again 300 bytes, so the length can't give the change away and the hash
  // must.
  std::ofstream(film / orig, std::ios::binary) << noise(300, 51);
  ASSERT_TRUE(save_all().has_value());
  // The row takes on the hash, length and type of what is now on disk, 3 + 12 = 15 bytes, and
  // still counts a failed attempt.
  EXPECT_EQ(row(size, "hash, bytes, mime, error, attempts"),
            quorvella_base::blake3_hex("\xFF\xD8\xFF other bytes") + "|15|image/jpeg|mismatch|1");
  // "images/" is 7 characters and substr counts from 1, so the hash in the name starts at 8. An
  // original is named by its hash, so its row keeps the registered values.
  EXPECT_EQ(row(orig, "hash = substr(rel, 8, 64), bytes, error"), "1|300|mismatch");
}

TEST_F(MediaUploads, AnswersThatPutOffOrEndThePass) {
  const auto t0 = quorvella_core::db::Instant(std::chrono::seconds(1'800'000'000));
  // A clock that stands still makes each next_try exact, and keeps rows put off by one step out of
  // the passes that follow.
  quorvella_core::db::set_clock([&] { return t0; });
  const std::string bytes = noise(200, 60);
  const std::string hash = quorvella_base::blake3_hex(bytes);
  const std::string rel = original(bytes);

  // 202: not yet; ten seconds later, the save kept.
  server->blobs().pending("prj_a", hash + "|o", 1);
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(row(rel, "saved_at IS NULL, save_id IS NOT NULL, next_try"), "1|1|1800000010");

  // "later": put off as well.
  const std::string later = original(noise(200, 61));
  // The same seed gives the same bytes, so this is the hash of the file just registered.
  server->blobs().later("prj_a", quorvella_base::blake3_hex(noise(200, 61)), "original first");
  ASSERT_TRUE(save_all().has_value());
  // Unlike the pending file above, this one has no save id: it was put off before a save was
  // opened.
  EXPECT_EQ(row(later, "saved_at IS NULL, save_id, next_try"), "1|-|1800000010");

  // A 200 that names no item for the row ends the pass: asked once.
  const std::string quiet = original(noise(200, 62));
  server->script("POST", "/v1/blobs/upload-urls", {Knob::json(200, R"({"items":[]})")});
  const std::size_t before = bodies("/v1/blobs/upload-urls").size();
  ASSERT_TRUE(save_all().has_value());
  EXPECT_EQ(bodies("/v1/blobs/upload-urls").size() - before, 1u);
  // The row is untouched and still due, so a pass that went on would ask for it without end.
  EXPECT_EQ(row(quiet, "saved_at IS NULL, attempts, next_try"), "1|0|0");

  // Another status fails the group's rows with the back-off.
  server->script("POST", "/v1/blobs/upload-urls", {Knob::json(409, "{}")});
  ASSERT_TRUE(save_all().has_value());
  // The same row, still due, now fails for the first time: 1,800,000,000 + 60 seconds.
  EXPECT_EQ(row(quiet, "error, attempts, next_try"), "http 409|1|1800000060");
}

TEST_F(MediaUploads, TheBackOffDoublesUpToSeventeenHours) {
  const auto t0 = quorvella_core::db::Instant(std::chrono::seconds(1'800'000'000));
  quorvella_core::db::set_clock([&] { return t0; });
  const std::string rel = original(noise(10, 70));
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(blobs::set_failed(db, "prj_a", rel, "x").has_value());
    waits.push_back(std::stoll(row(rel, "next_try")) - 1'800'000'000);
  }
  // The wait is 60 seconds doubled for each earlier failure, up to 60 × 1024 = 61,440 at the
  // eleventh, about 17 hours; the twelfth and thirteenth stay there.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 61440, 61440, 61440}));
}

TEST_F(MediaUploads, OnlyWritableSyncedFilmsFilesAreDueOriginalsFirst) {
  // The films are inserted under the pull origin, as rows that came from the account.
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    exec(*db.conn(), fmt::format(
                         "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                         "('prj_b', 'B', 'b', '{0}/b', '', 't0', 'user-1', 'editor'),"
                         "('prj_v', 'V', 'v', '{0}/v', '', 't0', 'user-1', 'viewer'),"
                         "('prj_e', 'E', 'e', '{0}/e', '', 't0', 'user-1', 'editor'),"
                         "('prj_n', 'N', 'n', '{0}/n', '', 't0', 'user-1', 'owner');"
                         "INSERT INTO project_shares (project_id, account_id, ended_at) VALUES ('prj_e', 'user-1', 't1');",
                         films.string()));
  });
  // prj_b has head 1 and is due even with its cursor at 0; prj_n has head 0 and is not.
  exec(*db.conn(), "INSERT INTO sync_state (account_id, project_id, cursor, head) VALUES ('user-1', 'prj_b', 0, 1), "
                   "('user-1', 'prj_v', 1, 1), ('user-1', 'prj_e', 1, 1), ('user-1', 'prj_n', 0, 0)");
  const std::string of = std::string(64, 'd');
  // Registered in the reverse of the expected order, size, thumb, original, so the result can't
  // come from insertion order.
  const std::string a_size = picture_size(of, "512", "s");
  const std::string a_thumb = add("thumbs/" + of + ".webp", "t", "size", of, "thumb");
  const std::string a_orig = original("a");
  const std::string b_orig = original("b", "prj_b", films / "b");
  // These three must stay out: a viewer can't write, the share of prj_e has ended, and prj_n has
  // not synced.
  original("v", "prj_v", films / "v");
  original("e", "prj_e", films / "e");
  original("n", "prj_n", films / "n");
  const std::string gone = original("g");
  // A file no longer on this computer can't be sent, so its row isn't due.
  exec(*db.conn(), "UPDATE media_files SET here = 0 WHERE rel = '" + gone + "'");

  // The limit of 20 is well above the four rows expected, so a missing row was filtered out, not
  // cut off.
  auto due = blobs::next_unsaved(db, 20);
  ASSERT_TRUE(due.has_value());
  std::vector<std::string> order;
  for (const auto& u : due.value()) order.push_back(u.project_id + ":" + u.rel);
  EXPECT_EQ(order, (std::vector<std::string>{"prj_a:" + a_orig, "prj_b:" + b_orig, "prj_a:" + a_thumb, "prj_a:" + a_size}));

  // Requests go per group, the originals of both films before any size.
  ASSERT_TRUE(save_all().has_value());
  std::vector<std::string> asked;
  for (const auto& body : bodies("/v1/blobs/upload-urls")) {
    auto v = json::parse_strict(body).value();
    asked.push_back(std::string(v.at("project").as_string()) + "/" + std::to_string(v.at("items").as_array().size()));
  }
  // The thumb and the size of prj_a share one request, separate from that film's original, because
  // prj_b's original goes between them.
  EXPECT_EQ(asked, (std::vector<std::string>{"prj_a/1", "prj_b/1", "prj_a/2"}));
}

}  // namespace
