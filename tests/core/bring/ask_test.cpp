/*
 * Checks how local films are offered to a signed-in account, queued, shown as cards, delayed after
 * failures and retried, each test on a database of its own. The state they share is the film's
 * bring_ins row: answer and bring_one write it, the cards are worked out from it, and back_off and
 * retry change it. Later stages are reached by writing that row with SQL instead of running the
 * transfer, so the column names and state words matter here. A film is queued only once someone is
 * signed in, so sign_in comes before bring_one. In the expected texts "|" parts columns, "," parts
 * rows and "-" is NULL.
 */
#include "core/bring/ask.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/bring/cards.hpp"
#include "core/bring/drive/drive.hpp"
#include "core/db/tx.hpp"
#include "tests/core/bring/fixture.hpp"

namespace {

namespace bring = quorvella_core::bring;
using quorvella_test::bring::Fixture;

// Asks for a single id, so the answer is at index 0, and an empty entry there means the film has
// no card. A failure comes back as text too, so a failed comparison prints the error.
std::string card_of(const Fixture& f, const std::string& id) {
  std::vector<std::string> ids{id};
  auto got = bring::cards(f.db, ids);
  if (!got) return "error: " + got.error().to_string();
  const auto& c = got.value().at(0);
  return c ? quorvella_base::json::write(bring::to_json(*c)) : "none";
}

std::string ask_of(const Fixture& f) {
  auto a = bring::ask_state(f.db);
  return a ? quorvella_base::json::write(bring::to_json(a.value())) : "error: " + a.error().to_string();
}

TEST(BringAsk, SignedOutAsksNothingAndStoresNothing) {
  Fixture f;
  f.film("prj_a");
  EXPECT_EQ(ask_of(f), R"({"count":0,"ask":false})");
  EXPECT_EQ(bring::answer(f.db, true).value(), 0);
  // The key ends in the account's id, as in bring_asked:acc_a below, so an answer given with
  // nobody signed in must leave no row.
  EXPECT_EQ(f.text("SELECT count(*) FROM settings WHERE key LIKE 'bring_asked:%'"), "0");
  EXPECT_FALSE(bring::bring_one(f.db, "prj_a").value());
  EXPECT_EQ(card_of(f, "prj_a"), "none");
}

TEST(BringAsk, TwoLocalFilmsAskedOnce) {
  for (bool yes : {false, true}) {
    Fixture f;
    f.film("prj_a", "NULL", "t1");
    f.film("prj_b", "NULL", "t2");
    // Already an account's film, so it is left out of the count: two of the three are asked about.
    f.film("prj_c", "'acc_a'");
    f.sign_in("acc_a");
    EXPECT_EQ(ask_of(f), R"({"count":2,"ask":true})");
    EXPECT_EQ(bring::answer(f.db, yes).value(), yes ? 2 : 0);
    if (!yes) {
      // "Not now" ends the question but not the offer: both films still count as local and show as
      // here.
      EXPECT_EQ(ask_of(f), R"({"count":2,"ask":false})");
      EXPECT_EQ(f.text("SELECT value FROM settings WHERE key = 'bring_asked:acc_a'"), "not_now");
      EXPECT_EQ(card_of(f, "prj_a"), R"({"state":"here"})");
      EXPECT_EQ(card_of(f, "prj_b"), R"({"state":"here"})");
      continue;
    }
    EXPECT_EQ(ask_of(f), R"({"count":0,"ask":false})");
    EXPECT_EQ(f.text("SELECT project_id, account_id, state, old_dir FROM bring_ins ORDER BY project_id"),
              "prj_a|acc_a|waiting|/films/prj_a,prj_b|acc_a|waiting|/films/prj_b");
    const std::string claims = f.text("SELECT claim_id FROM bring_ins ORDER BY project_id");
    // Two ids of 36 characters and the comma between them make 73, so the second id starts at 37.
    ASSERT_EQ(claims.size(), 73u) << claims;
    EXPECT_TRUE(quorvella_test::bring::is_id(claims.substr(0, 36), "clm")) << claims;
    EXPECT_TRUE(quorvella_test::bring::is_id(claims.substr(37), "clm")) << claims;
    EXPECT_NE(claims.substr(0, 36), claims.substr(37));
    // A film that can't be queued gives false and not an error, so value() can be read in both
    // cases.
    EXPECT_FALSE(bring::bring_one(f.db, "prj_a").value()) << "already queued for this account";
    EXPECT_FALSE(bring::bring_one(f.db, "prj_c").value()) << "an account film";
  }
}

TEST(BringAsk, AnotherAccountTakesOverAFilmStillWaiting) {
  Fixture f;
  f.film("prj_a");
  f.sign_in("acc_a");
  ASSERT_TRUE(bring::bring_one(f.db, "prj_a").value());
  // Fills the row with traces of failed tries, to show which of them a takeover clears. The odd
  // old_dir tells a kept value from one written afresh.
  f.seed("UPDATE bring_ins SET tries = 3, error = 'x', failed = 'room', old_dir = '/old/a'");
  const std::string first = f.text("SELECT claim_id FROM bring_ins");

  f.sign_in("acc_b");
  // A row still waiting for another account doesn't stop the film from counting as local for this
  // one.
  EXPECT_EQ(bring::local_projects(*f.db.read(), "acc_b").value(), std::vector<std::string>{"prj_a"});
  EXPECT_EQ(card_of(f, "prj_a"), R"({"state":"here"})");
  ASSERT_TRUE(bring::bring_one(f.db, "prj_a").value());
  // The takeover resets the tries and both failure columns and, as the next check shows, draws a
  // new claim id. old_dir is kept.
  EXPECT_EQ(f.text("SELECT account_id, state, tries, error, failed, old_dir FROM bring_ins"),
            "acc_b|waiting|0|-|-|/old/a");
  EXPECT_NE(f.text("SELECT claim_id FROM bring_ins"), first);

  // Once sending for one account, it is that account's whoever is signed in.
  f.seed("UPDATE bring_ins SET state = 'sending'");
  f.sign_in("acc_c");
  EXPECT_TRUE(bring::local_projects(*f.db.read(), "acc_c").value().empty());
  EXPECT_FALSE(bring::bring_one(f.db, "prj_a").value());
  EXPECT_EQ(card_of(f, "prj_a"), R"({"state":"coming","done":0,"total":0})");
}

// The cases share one row and each update adds to the ones before it, so their order matters.
TEST(BringCards, EachRowStateShowsItsCard) {
  Fixture f;
  f.film("prj_a");
  f.sign_in("acc_a");
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at) VALUES ('prj_a', 'acc_a', 'clm_1', "
      "'claimed', 't')");
  struct Case {
    std::string update;
    std::string card;
  };
  // This run is in flight for the whole loop, yet "waits" shows only in the fourth case, once
  // failed is NULL: a failure's card goes before it.
  f.run("run_v1", "prj_a", "running", "video");
  for (const Case& c : {
           // A count of 0 still shows as one change, while 4 shows as 4.
           Case{"failed = 'unsaved', unsaved = 0", R"({"state":"unsaved","changes":1})"},
           Case{"failed = 'unsaved', unsaved = 4", R"({"state":"unsaved","changes":4})"},
           Case{"failed = 'room'", R"({"state":"no_room"})"},
           Case{"failed = NULL", R"({"state":"waits","videos":1})"},
           Case{"state = 'done', missing = 3, failed = 'room'", R"({"state":"missing","pictures":3})"},
           Case{"seen = 1", "none"},
       }) {
    // The fifth case sets failed to 'room' again, but a finished row shows its missing pictures
    // instead. The sixth only adds seen = 1, which takes that card away.
    f.seed("UPDATE bring_ins SET " + c.update);
    EXPECT_EQ(card_of(f, "prj_a"), c.card) << c.update;
  }
}

TEST(BringCards, WaitsCountsVideoRunsInFlight) {
  Fixture f;
  f.film("prj_a");
  f.sign_in("acc_a");
  ASSERT_TRUE(bring::bring_one(f.db, "prj_a").value());
  f.run("run_1", "prj_a", "running", "video");
  f.run("run_2", "prj_a", "running", "video");
  f.run("run_3", "prj_a", "queued", "image");
  // An unknown video run counts when it is paused for a key, but not when it is lost. With the two
  // running ones that makes three.
  f.run("run_4", "prj_a", "unknown", "video", "Paused: add your key in Settings.");
  f.run("run_5", "prj_a", "unknown", "video", "Lost.");
  f.run("run_6", "prj_a", "done", "video");
  EXPECT_EQ(card_of(f, "prj_a"), R"({"state":"waits","videos":3})");
  // Here the queued image run counts as well, so 3 becomes 4.
  EXPECT_EQ(bring::in_flight(*f.db.read(), "prj_a", std::nullopt).value(), 4);
  EXPECT_TRUE(bring::drive::running(*f.db.read(), "prj_a").value());
  EXPECT_FALSE(bring::drive::running(*f.db.read(), "prj_b").value());
}

TEST(BringCards, ComingCountsDistinctFilesBeforeSending) {
  Fixture f;
  f.film("prj_a");
  f.sign_in("acc_a");
  ASSERT_TRUE(bring::bring_one(f.db, "prj_a").value());
  f.run("run_1", "prj_a", "done");
  f.run("run_2", "prj_a", "done", "video");
  // The video has the same hash as the second image, so these four rows make three files. The
  // upload and the project file bring the other two of the total of 5.
  f.seed(
      "INSERT INTO images (id, run_id, project_id, idx, w, h, hash, created_at) VALUES "
      "('img_1', 'run_1', 'prj_a', 0, 1, 1, 'h1', 't'), ('img_2', 'run_1', 'prj_a', 1, 1, 1, 'h2', 't'), "
      "('img_3', 'run_1', 'prj_a', 2, 1, 1, 'h3', 't');"
      "INSERT INTO videos (id, run_id, project_id, seq, w, h, duration_ms, fps_num, fps_den, bytes, hash, created_at) "
      "VALUES ('vid_1', 'run_2', 'prj_a', 1, 1, 1, 1, 1, 1, 1, 'h2', 't');"
      "INSERT INTO uploads (id, project_id, sha256, purpose, created_at) VALUES ('upl_1', 'prj_a', '', 'reference', "
      "'t');"
      "INSERT INTO project_files (id, project_id, name, kind, rel_path, rel_text_path, bytes, sha256, created_at) "
      "VALUES ('pf_1', 'prj_a', 'n', 'pdf', 'files/a.pdf', 'files/a.txt', 1, 's', 't')");
  EXPECT_EQ(card_of(f, "prj_a"), R"({"state":"coming","done":0,"total":5})");
  f.seed("UPDATE bring_ins SET missing = 2");
  // Files known to be missing come off the estimate: 5 - 2 = 3.
  EXPECT_EQ(bring::estimate(*f.db.read(), "prj_a").value(), 3);

  // Once sending, the count comes from media_files and only from originals. h1 is saved and h2 is
  // not, which gives 1 of 2; the thumbnail, though saved, adds to neither number.
  f.seed(
      "UPDATE bring_ins SET state = 'sending';"
      "INSERT INTO media_files (project_id, rel, hash, kind, bytes, mime, saved_at) VALUES "
      "('prj_a', 'images/h1.png', 'h1', 'original', 1, 'image/png', 't'), "
      "('prj_a', 'images/h2.png', 'h2', 'original', 1, 'image/png', NULL), "
      "('prj_a', 'thumbs/h1.jpg', 'h9', 'size', 1, 'image/jpeg', 't')");
  EXPECT_EQ(card_of(f, "prj_a"), R"({"state":"coming","done":1,"total":2})");
}

// The back-off doubles from 2 s and stays at an hour from the twelfth failure on.
TEST(BringDrive, BackOffDoublesUpToAnHour) {
  Fixture f;
  f.film("prj_a");
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, started_at, error) VALUES ('prj_a', 'acc', 'clm', "
      "'t', 'first')");
  // The same time is passed for every failure, so each next_try is that time plus the wait, not a
  // sum of earlier waits.
  const std::int64_t now = 1'000'000;
  // The eleventh wait is 2^11 = 2048; the twelfth would be 4096 and is cut to 3600.
  const std::int64_t waits[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 3600, 3600};
  for (std::size_t n = 0; n < std::size(waits); ++n) {
    // Only the third failure brings a text. The ten after it pass none, so the final check finds
    // "third" still there.
    ASSERT_TRUE(
        bring::drive::back_off(f.db, "prj_a", n == 2 ? std::optional<std::string>("third") : std::nullopt, now));
    EXPECT_EQ(f.text("SELECT tries, next_try FROM bring_ins"),
              std::to_string(n + 1) + "|" + std::to_string(now + waits[n]))
        << "failure " << n + 1;
  }
  EXPECT_EQ(f.text("SELECT error FROM bring_ins"), "third") << "no text keeps the last one";
}

// The changes the account set aside or refused go out again as full rows under "system", the
// signed-in person's own per-person rows among them; an entry stays while its row is there but
// could not be sent (another person's), and goes when the row is gone.
TEST(BringRetry, ResendsSetAsideRowsAndKeepsWhatItCouldNotSend) {
  Fixture f;
  f.film("prj_a");
  f.sign_in("acc_a");
  // nte_1 stands in both the flagged and the rejected table, scn_gone has no row behind it, and
  // nte_9 belongs to another film. A conversation's row_id is a JSON array of its id and its user,
  // not the bare id.
  f.seed(
      "INSERT INTO canvases (id, project_id, created_at, updated_at) VALUES ('cnv_prj_a', 'prj_a', 't', 't');"
      "INSERT INTO notes (id, project_id, canvas_id, x, y, text, author, created_at, updated_at) VALUES "
      "('nte_1', 'prj_a', 'cnv_prj_a', 0, 0, 'hello', 'me', 't', 't');"
      "INSERT INTO conversations (id, project_id, created_at, updated_at, user_id) VALUES "
      "('cht_1', 'prj_a', 't', 't', 'acc_a'), ('cht_2', 'prj_a', 't', 't', 'acc_z');"
      "INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at, failed, unsaved, resent, tries, "
      "next_try, checked_head, error) VALUES ('prj_a', 'acc_a', 'clm', 'sending', 't', 'unsaved', 3, 2, 4, 99, 7, "
      "'why');"
      "INSERT INTO sync_flagged (at, project_id, tbl, row_id, op, reason) VALUES "
      "('t', 'prj_a', 'notes', 'nte_1', 'update', 'r'), ('t', 'prj_a', 'conversations', '[\"cht_1\",\"acc_a\"]', "
      "'insert', 'r'), "
      "('t', 'prj_a', 'conversations', '[\"cht_2\",\"acc_z\"]', 'insert', 'r'), ('t', 'prj_b', 'notes', 'nte_9', "
      "'update', 'r');"
      "INSERT INTO sync_rejected (at, project_id, tbl, row_id, op, reason) VALUES "
      "('t', 'prj_a', 'notes', 'nte_1', 'update', 'r'), ('t', 'prj_a', 'scenes', 'scn_gone', 'update', 'r')");
  ASSERT_TRUE(bring::retry(f.db, "prj_a"));
  // The note is sent once though two entries name it, and its 'update' goes out as 'insert', since
  // the whole row is sent.
  EXPECT_EQ(f.text("SELECT origin, tbl, row_id, op, project_id FROM sync_outbox ORDER BY tbl"),
            R"(system|conversations|["cht_1","acc_a"]|insert|prj_a,system|notes|nte_1|insert|prj_a)");
  // cht_2 is acc_z's, so its entry stays for this film; the prj_b entry stays because retry works
  // on one film only.
  EXPECT_EQ(f.text("SELECT project_id, row_id FROM sync_flagged ORDER BY id"),
            R"(prj_a|["cht_2","acc_z"],prj_b|nte_9)");
  EXPECT_EQ(f.text("SELECT count(*) FROM sync_rejected"), "0");
  // The counters go back to 0 and next_try and checked_head to NULL, so no old delay holds the
  // film back. The state and the last error text are left alone.
  EXPECT_EQ(f.text("SELECT state, failed, unsaved, resent, tries, next_try, checked_head, error FROM bring_ins"),
            "sending|-|0|0|0|-|-|why");
}

TEST(BringRetry, WithNothingSetAsideOnlyClearsTheFailure) {
  Fixture f;
  f.film("prj_a");
  f.sign_in("acc_a");
  f.seed(
      "INSERT INTO bring_ins (project_id, account_id, claim_id, state, started_at, failed, unsaved) VALUES "
      "('prj_a', 'acc_a', 'clm', 'sending', 't', 'unsaved', 3)");
  ASSERT_TRUE(bring::retry(f.db, "prj_a"));
  // Having no bring_ins row is not a failure: retry succeeds and changes nothing.
  ASSERT_TRUE(bring::retry(f.db, "prj_none")) << "a film without a row";
  EXPECT_EQ(f.text("SELECT count(*) FROM sync_outbox"), "0");
  EXPECT_EQ(f.text("SELECT failed, unsaved FROM bring_ins"), "-|0");
}

}  // namespace
