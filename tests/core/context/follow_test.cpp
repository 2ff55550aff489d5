// Following the Brief of account films, and the Brief context of an assistant turn.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/context/follow.hpp"
#include "core/context/versions.hpp"
#include "core/repo/settings.hpp"
#include "core/store/hash.hpp"
#include "core/sync/origin.hpp"
#include "tests/core/context/fixture.hpp"

namespace {

namespace context = quorvella_core::context;
namespace turn = context::turn;
namespace fs = std::filesystem;
using quorvella_core::store::hash;

// The agreement is a hash stored per film under "brief_file:" and its id: the text on which file
// and versions last matched. follow compares the file with it to tell which side has moved.
class BriefFollow : public quorvella_test::Briefs {
 protected:
  std::string agreed(const std::string& f) const {
    // The inner SELECT yields NULL when there is no row, so the outer one still returns a row and
    // the answer is "-" instead of nothing.
    return q(fmt::format("SELECT COALESCE((SELECT value FROM settings WHERE key = 'brief_file:{}'), '-')", f));
  }
  void agree(const std::string& f, const std::string& text) const {
    ASSERT_TRUE(quorvella_core::repo::settings::set_setting(db(), "brief_file:" + f, hash(text)));
  }
  // The author is "Bo", so a version recorded here can be told from one that follow records under
  // the person's own display name.
  void version(const std::string& f, const std::string& text) const {
    ASSERT_TRUE(context::record_version(db(), f, text, "Bo", std::nullopt, std::nullopt));
  }
};

TEST_F(BriefFollow, EveryRowOfTheDecision) {
  struct Case {
    const char* what;
    std::optional<std::string> role;  // "-": no account
    std::optional<std::string> file;
    std::vector<std::string> versions;  // oldest first
    std::optional<std::string> agreed;  // the text agreed on
    // True when follow changed the file or recorded a version. With equal bytes it is false,
    // although the agreement is still expected to be set.
    bool result;
    std::string file_after;
    std::string newest_after;
  };
  // A file that equals the agreement was not edited, so the newest version wins: file "old",
  // agreed "old", newest "new" gives "new". A file that differs was edited and becomes a version:
  // "edited" ends up newest. A viewer's edit is instead replaced by "new". Without an agreement, a
  // blank file or one matching an old version gives way, and text never seen is kept.
  const std::vector<Case> cases{
      {"no role", "-", "edited", {"old"}, std::nullopt, false, "edited", "old"},
      {"same bytes", std::nullopt, "new", {"new"}, std::nullopt, false, "new", "new"},
      {"no agreement, blank file", std::nullopt, "  \n", {"new"}, std::nullopt, true, "new", "new"},
      {"no agreement, an old version's text", std::nullopt, "old", {"old", "new"}, std::nullopt, true, "new", "new"},
      {"no agreement, text never seen", std::nullopt, "fresh", {"old", "new"}, std::nullopt, true, "fresh", "fresh"},
      {"edited since the agreement", std::nullopt, "edited", {"old", "new"}, "old", true, "edited", "edited"},
      {"viewer, edited since", "viewer", "edited", {"old", "new"}, "old", true, "new", "new"},
      {"a newer version arrived", "editor", "old", {"old", "new"}, "old", true, "new", "new"},
      {"file deleted", std::nullopt, std::nullopt, {"new"}, "new", true, "new", "new"},
      {"file deleted, no versions", std::nullopt, std::nullopt, {}, std::nullopt, false, "<none>", "-"},
  };
  for (const auto& c : cases) {
    auto f = brief_film();
    if (c.role != "-") in_account(f, c.role);
    // Recorded in the listed order, so the last entry is the newest version.
    for (const auto& v : c.versions) version(f, v);
    if (c.file) put(f, *c.file);
    if (c.agreed) agree(f, *c.agreed);
    auto r = context::follow(db(), f);
    ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), c.result) << c.what;
    EXPECT_EQ(file(f), c.file_after) << c.what;
    auto newest = context::newest_text(db(), f).value();
    EXPECT_EQ(newest.value_or("-"), c.newest_after) << c.what;
    // Outside an account, or with no file at the end, there is nothing to agree on, so the setting
    // is not checked.
    if (c.role != "-" && c.file_after != "<none>") {
      EXPECT_EQ(agreed(f), hash(c.file_after)) << c.what;
    }
  }
  // A recorded outside edit is the person's own.
  auto f = brief_film();
  in_account(f);
  ASSERT_TRUE(quorvella_core::repo::settings::set_user_setting(db(), "display_name", "Ada"));
  version(f, "old");
  agree(f, "old");
  put(f, "mine");
  ASSERT_TRUE(context::follow(db(), f).value());
  EXPECT_EQ(q(fmt::format("SELECT author, text FROM brief_versions WHERE project_id = '{}' ORDER BY seq DESC", f)),
            "Ada|mine,Bo|old");
}

TEST_F(BriefFollow, AMissingFolderChangesNothing) {
  auto f = brief_film();
  in_account(f);
  version(f, "new");
  // Unlike a deleted file, which is written back from the newest version, a missing folder is left
  // alone. Recreating it could put a Brief where a drive is merely not mounted.
  fs::remove_all(brief_of(f).parent_path());
  EXPECT_FALSE(context::follow(db(), f).value());
  EXPECT_FALSE(fs::exists(brief_of(f).parent_path()));
  // Agreeing without having written the file would make follow take the file's later state for an
  // edit.
  EXPECT_EQ(agreed(f), "-");
}

TEST_F(BriefFollow, TurnContextIsSentOnceAndKeptForAnUnavailableBrief) {
  auto f = brief_film();
  auto none = context::for_turn(db(), f, std::nullopt).value();
  // With no Brief, no project files and no earlier hash there is nothing to tell, so the answer is
  // Unchanged and not an empty Changed.
  EXPECT_EQ(none, context::TurnBrief(turn::Unchanged{}));
  put(f, "  Brief  \n");
  sql(fmt::format("INSERT INTO project_files (id, project_id, name, kind, rel_path, bytes, sha256, created_at, "
                  "pages) VALUES ('fil_1', '{0}', 'Script.pdf', 'pdf', 'files/a.pdf', 1, 'h1', 'a', 12), "
                  "('fil_2', '{0}', 'notes.txt', 'text', 'files/b.txt', 1, 'h2', 'b', NULL)",
                  f));
  // The Brief's outer whitespace is dropped and the file list follows it. The page count appears
  // only where pages is set, so the text file shows its kind alone.
  const std::string text =
      "Brief\n\n## Project files (read with read_file)\n- notes.txt (text) file_id fil_2\n"
      "- Script.pdf (pdf, 12 pages) file_id fil_1\n";
  auto first = context::for_turn(db(), f, std::nullopt).value();
  // The hash covers the Brief and the file list together, so a new project file also causes the
  // context to be sent again.
  EXPECT_EQ(first, context::TurnBrief(turn::Changed{1, text, hash(text)}));
  // The caller passes the hash of what it last received; a match means that the text need not be
  // sent twice.
  EXPECT_EQ(context::for_turn(db(), f, hash(text)).value(), context::TurnBrief(turn::Unchanged{}));
  put(f, "Brief 2");
  auto second = std::get<turn::Changed>(context::for_turn(db(), f, hash(text)).value());
  EXPECT_EQ(second.version, 2);

  fs::remove_all(brief_of(f).parent_path());
  // The last text is served from a cache, so it survives the loss of the folder, file list
  // included, and keeps its version number 2.
  EXPECT_EQ(context::for_turn(db(), f, second.hash).value(),
            context::TurnBrief(turn::Unavailable{turn::Last{2, second.text},
                                                 "The Brief is unavailable; using the last loaded version"}));
  // A cached value that cannot be used counts as nothing loaded: the turn still gets its message,
  // only without a last version.
  sql(fmt::format("UPDATE settings SET value = '[2.0, \"x\"]' WHERE key = 'context_cache:{}'", f));
  EXPECT_EQ(context::for_turn(db(), f, second.hash).value(),
            context::TurnBrief(turn::Unavailable{std::nullopt, "The Brief is unavailable; using the last loaded version"}));
}

TEST_F(BriefFollow, AnEmptiedBriefIsSentOnce) {
  auto f = brief_film();
  put(f, "Brief");
  auto first = std::get<turn::Changed>(context::for_turn(db(), f, std::nullopt).value());
  put(f, " \n");
  auto emptied = context::for_turn(db(), f, first.hash).value();
  // Emptying the Brief is a change like any other and is sent with empty text. Reporting Unchanged
  // here would leave the assistant working from the old Brief.
  EXPECT_EQ(emptied, context::TurnBrief(turn::Changed{2, "", hash("")}));
  EXPECT_EQ(context::for_turn(db(), f, hash("")).value(), context::TurnBrief(turn::Unchanged{}));
  // A turn that was never given a Brief has nothing to withdraw, so the same empty text is not
  // sent to it.
  EXPECT_EQ(context::for_turn(db(), f, std::nullopt).value(), context::TurnBrief(turn::Unchanged{}));
}

TEST_F(BriefFollow, EightThreadsSavingAndFollowingOneFilm) {
  auto f = brief_film();
  in_account(f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      quorvella_core::sync::as_origin(quorvella_core::sync::you, [&] {
        for (int i = 0; i < 5; ++i) {
          // Even threads save and odd ones follow, so followers keep meeting the file while it is
          // being replaced.
          if (t % 2 == 0) {
            auto saved = context::save_brief(db(), f, fmt::format("t{} i{}", t, i), "assistant", std::nullopt, std::nullopt);
            EXPECT_TRUE(saved) << saved.error().to_string();
          } else {
            EXPECT_TRUE(context::follow(db(), f));
          }
        }
      });
    });
  for (auto& th : threads) th.join();
  // The rowid gives the order of insertion, so the check below tests that seq rises as rows are
  // added. Ordering by seq would make it pass by construction.
  auto seqs = q(fmt::format("SELECT seq FROM brief_versions WHERE project_id = '{}' ORDER BY rowid", f));
  std::vector<long long> order;
  for (std::size_t at = 0; at < seqs.size();) {
    auto end = seqs.find(',', at);
    // At the last number find returns npos and substr takes the rest. For "12,13" the first pass
    // reads 12 and moves to index 3, the second reads 13 and ends the loop.
    order.push_back(std::stoll(seqs.substr(at, end - at)));
    at = end == std::string::npos ? seqs.size() : end + 1;
  }
  // Four saving threads with five saves each give 20. A follower that caught a save halfway and
  // took the file for an outside edit would add more.
  ASSERT_EQ(order.size(), 20u);
  // Strictly rising: two saves within the same millisecond must still get different numbers.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_LT(order[i - 1], order[i]);
  auto newest = context::newest_text(db(), f).value();
  ASSERT_TRUE(newest);
  // Whichever save came last, file, newest version and agreement must end on the same text;
  // otherwise the next follow would find a difference to settle.
  EXPECT_EQ(file(f), *newest);
  EXPECT_EQ(agreed(f), hash(*newest));
}

}  // namespace
