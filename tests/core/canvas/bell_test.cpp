// The bell: which notifications show, where they are, read marks, banners and plain text.
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/bell/bell.hpp"
#include "core/canvas/rows.hpp"
#include "core/db/db.hpp"
#include "tests/core/repo/fixture_canvas.hpp"
#include "tests/support/command.hpp"

namespace {

namespace bell = quorvella_core::bell;
using quorvella_test::at;

// Written to settings as user_id by the fixture and used as the default Seed.user, so a seeded
// notification belongs to the signed-in person unless a test names another user.
constexpr const char* me = "0b7e2a94-5b8f-4c1e-9a3d-6f0e1c2d3b4a";

// One notification row. Left alone, it is a mention from notes, addressed to me, with every link
// null. Tests override fields with designated initializers, which C++ accepts only in declaration
// order, so moving a field here breaks callers that name it together with its neighbours.
struct Seed {
  std::string kind = "mention";
  std::string source = "notes";
  std::optional<std::string> note = std::nullopt;
  std::optional<std::string> canvas = std::nullopt;
  std::optional<std::string> image = std::nullopt;
  std::optional<std::string> scene = std::nullopt;
  std::optional<std::string> node = std::nullopt;
  std::optional<std::string> video = std::nullopt;
  std::optional<std::string> actor_id = std::nullopt;
  std::string text = "hello";
  std::string user = me;
  std::string created_at = at(1);
};

// A missing value becomes the bare keyword NULL, not the quoted text 'NULL', so the column is
// really null and the list sees no link.
std::string sql_text(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

class Bell : public quorvella_test::Records {
 protected:
  // The settings row is what signs the user in: without user_id the list is empty and no banner
  // comes back, as the end of the first test shows.
  Bell() : f(film("Rain")), r(run(f.id, f.s01)) {
    sql(fmt::format("INSERT INTO settings (key, value) VALUES ('user_id', '{}')", me));
  }
  // The note id fills both note_id and thread_id, so a notification about note_1 is also in thread
  // note_1, which the read_thread checks rely on. The insert leaves out read_at, so a row starts
  // unread, and the actor's name is Bo in every row.
  void notify(const std::string& id, const std::string& project, const Seed& s = {}) {
    sql(fmt::format("INSERT INTO notifications (id, user_id, project_id, kind, actor_id, actor_name, source, note_id, "
                    "thread_id, canvas_id, image_id, video_id, scene_id, node_id, text, created_at) VALUES ('{}', "
                    "'{}', '{}', '{}', {}, 'Bo', '{}', {}, {}, {}, {}, {}, {}, {}, '{}', '{}')",
                    id, s.user, project, s.kind, sql_text(s.actor_id), s.source, sql_text(s.note), sql_text(s.note),
                    sql_text(s.canvas), sql_text(s.image), sql_text(s.video), sql_text(s.scene), sql_text(s.node),
                    s.text, s.created_at));
  }
  // A failed list is recorded as a test failure but still gives an empty vector, so callers can
  // loop over it or compare it without checking for an error first.
  std::vector<bell::Item> items() {
    auto l = bell::list(db());
    if (!l) ADD_FAILURE() << l.error().to_string();
    return l ? std::move(l).value() : std::vector<bell::Item>{};
  }
  // Joins the ids in the order the list returned them, so comparing this string checks the order
  // as well as which rows are shown.
  std::string listed() {
    std::string out;
    for (const bell::Item& i : items()) out += (out.empty() ? "" : ",") + i.id;
    return out;
  }
  // Reads the table directly, for all users, so rows that bell::list would leave out still appear
  // here. The inner query sorts first so that the joined text is in id order, not insertion order.
  std::string unread() { return q("SELECT group_concat(id) FROM (SELECT id FROM notifications WHERE read_at IS NULL "
                                  "ORDER BY id)"); }
  // Must stay declared before r: members are initialised in declaration order, and r is made from
  // f.id and f.s01.
  quorvella_test::Film f;
  std::string r;
};

// The rule under test separates two kinds of missing target. A note, scene or node whose row is
// marked deleted hides its notification, while an id with no row at all leaves it shown, since the
// target may still arrive. The film is stricter: with no project row the notification is hidden.
TEST_F(Bell, WhatTheListHides) {
  const quorvella_test::Film trashed = film("Trashed");
  sql(fmt::format("UPDATE projects SET deleted_at = 'x' WHERE id = '{}'", trashed.id));
  const quorvella_test::Film ended = film("Ended");
  sql(fmt::format("INSERT INTO project_shares (project_id, account_id, ended_at) VALUES ('{}', 'acc', 'x')", ended.id));
  const std::string cnv = canvas(f.id, f.s01);
  quorvella_test::note(*this, "live_note", f.id, {.canvas = cnv});
  quorvella_test::note(*this, "gone_note", f.id, {.canvas = cnv});
  sql("UPDATE notes SET deleted_at = 'x' WHERE id = 'gone_note'");
  const std::string gone_scene = folder(f.id, "scene", "S09");
  mark_deleted(gone_scene);
  quorvella_test::node(*this, "gone_node", cnv, {.kind = "shot"});
  sql("UPDATE canvas_nodes SET deleted_at = 'x' WHERE id = 'gone_node'");
  const std::string v = video(f.id, r, f.s01);
  const std::string gone_vnote = video_note(v, std::nullopt, 0);
  sql(fmt::format("UPDATE video_notes SET deleted_at = 'x' WHERE id = '{}'", gone_vnote));

  struct Case {
    std::string id;
    std::string project;
    Seed seed;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"a_plain", f.id, {.note = "live_note"}, true},
      {"b_no_film", "prj_elsewhere", {}, false},
      {"c_trash", trashed.id, {}, false},
      {"d_share_ended", ended.id, {}, false},
      {"e_note_deleted", f.id, {.note = "gone_note"}, false},
      {"f_note_never_came", f.id, {.note = "note_unknown"}, true},
      {"g_scene_deleted", f.id, {.kind = "assign", .source = "scenes", .scene = gone_scene}, false},
      {"h_scene_never_came", f.id, {.kind = "assign", .source = "scenes", .scene = "scn_unknown"}, true},
      {"i_node_deleted", f.id, {.kind = "approve", .source = "canvas_nodes", .node = "gone_node"}, false},
      {"j_node_never_came", f.id, {.kind = "approve", .source = "canvas_nodes", .node = "node_unknown"}, true},
      {"k_video_note_deleted", f.id, {.source = "video_notes", .note = gone_vnote, .video = v}, false},
      {"l_someone_else", f.id, {.user = "usr_other"}, false},
  };
  // Filled in table order, which is also newest first: case 0 is made at at(100) and case 11 at
  // at(89). The result is a_plain,f_note_never_came,h_scene_never_came,j_node_never_came.
  std::string expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Seed s = cases[i].seed;
    // Newest first: the later case is older.
    s.created_at = at(100 - static_cast<int>(i));
    notify(cases[i].id, cases[i].project, s);
    if (cases[i].shown) expected += (expected.empty() ? "" : ",") + cases[i].id;
  }
  EXPECT_EQ(listed(), expected);

  // A film that arrives later brings its notifications with it.
  sql("INSERT INTO projects (id, name, slug, dir, context_path, created_at) VALUES ('prj_elsewhere', 'Late', "
      "'late', '/x', '/x/c', 'a')");
  // The notification itself was not touched between the two lists. Only the project row is new, so
  // the film has to be looked up each time the list is read.
  EXPECT_NE(listed().find("b_no_film"), std::string::npos);

  // Signed out: nothing, whatever the table holds.
  sql("DELETE FROM settings WHERE key = 'user_id'");
  EXPECT_EQ(listed(), "");
  // a_plain is an unread mention that has had no banner yet, so the missing user is the only thing
  // holding it back. Being signed out is a successful answer with no banner, not an error.
  auto b = bell::banner(db(), "a_plain");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b.value().has_value());
}

TEST_F(Bell, PlacesTitlesShotsThumbnailsAndPhotos) {
  sql(fmt::format("UPDATE scenes SET title = 'Opening' WHERE id = '{}'", f.s01));
  const std::string film_cnv = canvas(f.id);
  const std::string cnv = canvas(f.id, f.s01);
  quorvella_test::node(*this, "strip", cnv, {.kind = "shots"});
  // shot_b is inserted before shot_a with the same z, so numbering by insertion order would give
  // it Shot 1 and fail the n6 check below.
  quorvella_test::node(*this, "shot_b", cnv, {.kind = "shot", .parent = "strip", .z = 1});
  quorvella_test::node(*this, "shot_a", cnv, {.kind = "shot", .parent = "strip", .z = 1});
  quorvella_test::node(*this, "loose", cnv, {.kind = "shot", .z = 0});
  const std::string pic = image(f.id, r, f.s01);
  const std::string actor = "1c2d3e4f-0000-4000-8000-00000000abcd";
  std::filesystem::create_directories(dir / "people");
  // Only n1's actor has a photo file. n2's actor has an id but no file, and its photo_url must be
  // null, so the URL depends on the file being there and not just on the id.
  quorvella_test::write_file(dir / "people" / (actor + ".img"), "photo");

  notify("n1", f.id, {.canvas = film_cnv, .actor_id = actor, .created_at = at(9)});
  notify("n2", f.id, {.canvas = cnv, .actor_id = "1c2d3e4f-0000-4000-8000-000000000000", .created_at = at(8)});
  // Only the picture is given. The scene id and the place S01 must be found through the image,
  // which was made in f.s01.
  notify("n3", f.id, {.image = pic, .created_at = at(7)});
  notify("n4", f.id, {.kind = "assign", .source = "scenes", .scene = f.s01, .text = "S01", .created_at = at(6)});
  notify("n5", f.id, {.kind = "assign", .source = "scenes", .scene = "scn_x", .text = "Later", .created_at = at(5)});
  notify("n6", f.id, {.kind = "approve", .source = "canvas_nodes", .canvas = cnv, .node = "shot_b", .created_at = at(4)});
  notify("n7", f.id, {.kind = "approve", .source = "canvas_nodes", .node = "node_x", .text = "Shot ?",
                      .created_at = at(3)});
  const auto list = items();
  ASSERT_EQ(list.size(), 7u);
  // Puts the fields that need a look-up on one line, with "-" for null, so a failed check shows
  // them all together. list[0] is n1, because the times run from at(9) down to at(3).
  auto row = [&](std::size_t n) {
    const bell::Item& i = list[n];
    return fmt::format("{}|{}|{}|{}|{}|{}", i.id, i.scene_id.value_or("-"), i.place, i.scene_title.value_or("-"),
                       i.shot.value_or("-"), i.photo_url.value_or("-"));
  };
  EXPECT_EQ(row(0), fmt::format("n1|-|Film|-|-|quorvella://localhost/people/{}/photo", actor));
  EXPECT_EQ(row(1), fmt::format("n2|{}|S01|-|-|-", f.s01));
  EXPECT_EQ(row(2), fmt::format("n3|{}|S01|-|-|-", f.s01));
  EXPECT_EQ(row(3), fmt::format("n4|{}|S01|Opening|-|-", f.s01));
  // scn_x has no row, so the place falls back to the film's name and the title to the
  // notification's own text. n4 has a live scene and takes Opening from its row instead.
  EXPECT_EQ(row(4), "n5|scn_x|Rain|Later|-|-");
  // shot_a and shot_b share z under the strip: by id, shot_b is second; "loose" is under another parent.
  EXPECT_EQ(row(5), fmt::format("n6|{}|S01|-|Shot 2|-", f.s01));
  // With no row for node_x the label is the notification's text, used unchanged, and with no scene
  // or canvas to go by the place is the word Film.
  EXPECT_EQ(row(6), "n7|-|Film|-|Shot ?|-");
  EXPECT_EQ(list[2].thumb_path, q(fmt::format("SELECT thumb_path FROM images_here WHERE id = '{}'", pic)));
  EXPECT_FALSE(list[0].thumb_path.has_value());

  // The page's record: every key, in order, null for nothing.
  EXPECT_EQ(quorvella_base::json::write(bell::to_json(list[4])),
            fmt::format(R"({{"id":"n5","project_id":"{}","film":"Rain","kind":"assign","actor_id":null,"actor":"Bo",)"
                        R"("photo_url":null,"source":"scenes","note_id":null,"thread_id":null,"node_id":null,)"
                        R"("canvas_id":null,"video_id":null,"scene_id":"scn_x","place":"Rain","scene_title":"Later",)"
                        R"("shot":null,"image_id":null,"thumb_path":null,"text":"Later","created_at":"{}",)"
                        R"("read":false}})",
                        f.id, at(5)));

  auto r = db().read();
  EXPECT_EQ(quorvella_core::canvas::rows::shot_label(*r, "shot_a").value(), "Shot 1");
  EXPECT_EQ(quorvella_core::canvas::rows::shot_label(*r, "loose").value(), "Shot 1");
  // The strip holds shots but is not one itself, so the look-up succeeds and gives no label.
  EXPECT_EQ(quorvella_core::canvas::rows::shot_label(*r, "strip").value(), std::nullopt);
}

TEST_F(Bell, ReadMarksAndAnswersFilmsOnce) {
  const quorvella_test::Film other = film("Other");
  notify("a1", f.id);
  notify("a2", f.id);
  notify("b1", other.id);
  notify("theirs", other.id, {.user = "usr_other"});
  // Joins the returned film ids in their returned order. An error comes back as its text, so it
  // shows up in the failed comparison.
  auto read = [&](const std::optional<std::vector<std::string>>& ids) {
    auto films = bell::read(db(), ids);
    if (!films) return films.error().to_string();
    std::string out;
    for (const std::string& s : films.value()) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  // An empty list marks nothing, unlike std::nullopt, which marks everything the user has unread.
  // Mixing up the two would clear the whole bell.
  EXPECT_EQ(read(std::vector<std::string>{}), "");
  EXPECT_EQ(read(std::vector<std::string>{"theirs"}), "");
  EXPECT_EQ(unread(), "a1,a2,b1,theirs");
  // a1 and a2 share a film, so it is answered once. b1 was passed first yet its film comes last,
  // so the answer does not follow the order of the ids. theirs is passed over without an error.
  EXPECT_EQ(read(std::vector<std::string>{"b1", "a2", "a1", "theirs"}), f.id + "," + other.id);
  EXPECT_EQ(unread(), "theirs");
  EXPECT_EQ(read(std::nullopt), "");

  notify("t1", f.id, {.note = "note_1"});
  notify("t2", f.id, {.note = "note_2"});
  // The count is of rows that changed from unread to read, so repeating the call gives 0.
  EXPECT_EQ(bell::read_thread(db(), f.id, "note_1").value(), 1);
  EXPECT_EQ(bell::read_thread(db(), f.id, "note_1").value(), 0);
  EXPECT_EQ(unread(), "t2,theirs");
  EXPECT_EQ(read(std::nullopt), f.id);
  EXPECT_EQ(unread(), "theirs");
}

TEST_F(Bell, ABannerOnceForAnUnreadMention) {
  notify("m", f.id, {.text = "hi @[Ann Lee](u:usr_1)!"});
  notify("r", f.id, {.kind = "reply"});
  notify("m_read", f.id);
  sql("UPDATE notifications SET read_at = 'x' WHERE id = 'm_read'");
  auto once = bell::banner(db(), "m");
  ASSERT_TRUE(once) << once.error().to_string();
  ASSERT_TRUE(once.value().has_value());
  EXPECT_EQ(once.value()->title, "Bo mentioned you in Film");
  EXPECT_EQ(once.value()->body, "hi @Ann Lee!");
  // The same question asked again gets nothing though m is still unread, so the first call must
  // have recorded that the banner was given. A reply and a mention already read get none at all.
  EXPECT_FALSE(bell::banner(db(), "m").value().has_value());
  EXPECT_FALSE(bell::banner(db(), "r").value().has_value());
  EXPECT_FALSE(bell::banner(db(), "m_read").value().has_value());

  // Two threads asking at once: one banner.
  for (int round = 0; round < 20; ++round) {
    // A new row for each round, because a row gives its banner only once and a reused id would
    // leave nothing to race for.
    const std::string id = fmt::format("race{}", round);
    notify(id, f.id);
    std::atomic<int> shown = 0;
    auto ask = [&] {
      auto b = bell::banner(db(), id);
      if (b && b.value()) ++shown;
    };
    std::thread a(ask);
    std::thread b(ask);
    // Both threads must finish before shown is compared, and before id and shown, which they use
    // by reference, go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(shown, 1);
  }
}

// A token is replaced only when all of it fits: a name of 1 to 80 with no line break, and an id of
// 1 to 64 made of letters, digits, - and _. So 80 n's become a name while 81 stay as written. A
// malformed token does not end the scan: in the "bad id" case the later @[Bo](u:b) still becomes
// @Bo.
TEST(BellPlain, TokensBecomeNamesAndMalformedOnesStay) {
  const std::string name80(80, 'n');
  const std::string id64(64, 'i');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@[Ann Lee](u:usr_1) said", "@Ann Lee said"},
      {"@[Ann](u:usr 1)", "@[Ann](u:usr 1)"},
      {"@[](u:usr_1)", "@[](u:usr_1)"},
      {"@[Ann](u:)", "@[Ann](u:)"},
      {"@[" + name80 + "](u:" + id64 + ")", "@" + name80},
      {"@[" + name80 + "n](u:usr_1)", "@[" + name80 + "n](u:usr_1)"},
      {"@[Ann](u:" + id64 + "i)", "@[Ann](u:" + id64 + "i)"},
      {"@[Ann\nLee](u:usr_1)", "@[Ann\nLee](u:usr_1)"},
      {"@[ÅÅ](u:A-b_9)", "@ÅÅ"},
      {"text @[", "text @["},
      {"@[Ann](u:bad id) @[Bo](u:b)", "@[Ann](u:bad id) @Bo"},
      {"no tokens", "no tokens"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(bell::plain(in), out) << in;
}

}  // namespace
