// The one sentence the user sees for each kind of core error, and what gets logged.
#include "core/api/sentence.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using quorvella_core::Error;
namespace api = quorvella_core::api;
namespace db = quorvella_core::db;

// For a not-found error the rows fix how the noun is picked. The first word counts, with leading
// blanks and capitals ignored, so "  Image img_1" gives "image", while "scene" reads as "folder"
// and "upload" as "picture". The word must match whole: "runs x" is not "run" and falls back to
// "That no longer exists", as empty text does.
TEST(Sentence, EachErrorGetsItsSentenceAndItsLogLine) {
  const std::string general = "Something went wrong. Try again.";
  const struct {
    Error error;
    std::string sentence;
    std::string logged;  // "" when nothing is logged
  } cases[] = {
      {Error(db::SqliteError::from_code(SQLITE_BUSY, "database is locked")), "Your data is busy. Try again in a moment.",
       "error: database is locked"},
      {Error(db::SqliteError::from_code(SQLITE_LOCKED_SHAREDCACHE)), "Your data is busy. Try again in a moment.", ""},
      {Error(db::SqliteError::from_code(SQLITE_FULL)), "Your disk is full. Free some space and try again.", ""},
      {Error(quorvella_base::IoError::from_errno(28)), "Your disk is full. Free some space and try again.",
       "error: No space left on device (os error 28)"},
      {Error(quorvella_base::IoError::from_errno(2)), general, "error: io: No such file or directory (os error 2)"},
      {Error(quorvella_base::HttpError{"timed out", 0}),
       "Couldn't reach the service. Check your connection and try again.", "error: timed out"},
      {Error::not_found("run run_1"), "That batch no longer exists", "warning: not found: run run_1"},
      {Error::not_found("  Image img_1"), "That image no longer exists", "warning: not found:   Image img_1"},
      {Error::not_found("asset x"), "That asset no longer exists", ""},
      {Error::not_found("scene x"), "That folder no longer exists", ""},
      {Error::not_found("upload x"), "That picture no longer exists", ""},
      {Error::not_found("project prj_1"), "That project no longer exists", ""},
      {Error::not_found("runs x"), "That no longer exists", "warning: not found: runs x"},
      {Error::not_found("That canvas"), "That canvas no longer exists", ""},
      {Error::not_found("That"), "That no longer exists", "warning: not found: That"},
      {Error::not_found(""), "That no longer exists", "warning: not found: "},
      {Error::invalid_state("busy elsewhere"), "That can't be done right now. Try again.", "error: busy elsewhere"},
      {Error::rejected("That name is taken."), "That name is taken.", ""},
      // A refusal is its own words, none included: the page says nothing more.
      {Error::rejected(""), "", ""},
      {Error::rejected(" \t"), " \t", ""},
      {Error::other("boom"), general, "error: boom"},
      {Error(quorvella_base::JsonError{"bad"}), general, "error: json: bad"},
      {Error::agent_command_timeout("prompt"), general, ""},
      {Error(db::SqliteError::from_code(SQLITE_CORRUPT)), general, ""},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the count of one and lines()[0] below belong to this error
    // and not to an earlier row.
    quorvella_test::LogCapture log;
    EXPECT_EQ(api::sentence_for(c.error), c.sentence) << c.error.debug();
    // An empty `logged` skips this check and proves nothing by itself; silence is asserted further
    // down, for the rows that `silent` picks out.
    if (!c.logged.empty()) {
      // lines()[0] needs a line to be there, so a wrong count ends the test here instead of
      // reading past the end.
      ASSERT_EQ(log.lines().size(), 1u) << c.error.debug();
      EXPECT_EQ(log.lines()[0], c.logged);
    }
    // Silence is required of a refusal and of a not-found text that is already a phrase: "That
    // canvas" passes starts_with("That "), but a bare "That" lacks the space, and its row expects
    // a warning. The kind is tested first, so text() is dereferenced for NotFound errors only.
    const bool silent = (c.error.kind() == Error::Kind::Rejected && c.sentence != general) ||
                        (c.error.kind() == Error::Kind::NotFound && c.error.text()->starts_with("That "));
    if (silent) {
      EXPECT_TRUE(log.lines().empty()) << c.error.debug();
    }
  }
}

}  // namespace
