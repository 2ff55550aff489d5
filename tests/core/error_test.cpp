/*
 * Checks the core Error type: the kind each factory or wrapped error yields, its display and debug
 * texts, and how it travels through Result. Errors from the base, database and generation layers
 * convert into Error implicitly or by construction, and the tests then read the wrapped value back
 * through accessors such as io(), db() and http(). The texts are compared whole, so a change of
 * wording in the type has to be matched here.
 */
#include "core/error/error.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

using quorvella_core::Error;
using Kind = Error::Kind;

TEST(Error, DisplayTextsOfTheTextVariants) {
  struct Case {
    Error e;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {Error::not_found("project prj_1"), Kind::NotFound, "not found: project prj_1"},
      {Error::invalid_state("busy"), Kind::InvalidState, "invalid state: busy"},
      {Error::agent_session_unavailable("host gone"), Kind::AgentSessionUnavailable,
       "agent session unavailable: host gone"},
      {Error::agent_command_timeout("execute"), Kind::AgentCommandTimeout, "Agent execute command timed out"},
      {Error::rejected("That name is taken."), Kind::Rejected, "rejected: That name is taken."},
      {Error::other("That name is taken."), Kind::Other, "That name is taken."},
      {Error::other(""), Kind::Other, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.kind(), c.kind) << c.text;
    EXPECT_EQ(c.e.to_string(), c.text);
    // The fmt formatter and to_string() have to give the same text, since either may be used to
    // print an error.
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    // Variants that hold only text have no source; a wrapped error gives the inner message without
    // its prefix, as the errno case below shows.
    EXPECT_FALSE(c.e.source().has_value()) << c.text;
  }
}

TEST(Error, WrappedErrorsKeepTheirCodesAndSource) {
  Error full = quorvella_base::IoError::from_errno(28);
  ASSERT_NE(full.io(), nullptr);
  EXPECT_EQ(full.io()->os_code, 28);
  EXPECT_EQ(full.to_string(), "io: No space left on device (os error 28)");
  EXPECT_EQ(full.source(), "No space left on device (os error 28)");

  Error busy = quorvella_core::db::SqliteError::from_code(SQLITE_BUSY_SNAPSHOT);
  ASSERT_NE(busy.db(), nullptr);
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY.
  EXPECT_EQ(busy.db()->code, SQLITE_BUSY);
  EXPECT_EQ(busy.db()->extended_code, SQLITE_BUSY_SNAPSHOT);
  EXPECT_EQ(busy.kind(), Kind::Db);
  EXPECT_EQ(busy.to_string(), "database: database is locked");

  EXPECT_EQ(Error(quorvella_base::JsonError{"trailing characters"}).to_string(), "json: trailing characters");
  EXPECT_EQ(Error(quorvella_base::HttpError{"timed out", 0}).to_string(), "http: timed out");
  EXPECT_EQ(Error(quorvella_base::ImageError{"bad header"}).to_string(), "image: bad header");
}

TEST(Error, DebugIsTheVariantWithItsField) {
  EXPECT_EQ(Error::not_found("project prj_1").debug(), R"(NotFound("project prj_1"))");
  EXPECT_EQ(Error::other("a \"b\"\n").debug(), R"(Other("a \"b\"\n"))");
  EXPECT_EQ(Error(quorvella_base::IoError::other("gone")).debug(), R"(Io(IoError { os_code: 0, message: "gone" }))");
}

TEST(Error, GenerationErrorsConvertKeepingTheirText) {
  using Gen = quorvella_gen::Error;
  const Gen cases[] = {
      Gen(quorvella_base::IoError::from_errno(28)),
      Gen(quorvella_base::JsonError{"missing field `x`"}),
      Gen(quorvella_base::HttpError{"refused", 503}),
      Gen(quorvella_base::ImageError{"bad"}),
      Gen::rejected("Pick a model first."),
      Gen::other("no route"),
  };
  // Matched to cases by index, so a new entry there needs its kind at the same position here.
  const Kind kinds[] = {Kind::Io, Kind::Json, Kind::Http, Kind::Image, Kind::Rejected, Kind::Other};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Error e = cases[i];
    EXPECT_EQ(e.kind(), kinds[i]);
    EXPECT_EQ(e.to_string(), cases[i].to_string());
  }
  Error full = Gen(quorvella_base::IoError::from_errno(28));
  EXPECT_EQ(full.io()->os_code, 28);
  EXPECT_EQ(Error(Gen(quorvella_base::HttpError{"refused", 503})).http()->status, 503);
  EXPECT_EQ(*Error(Gen::rejected("Pick a model first.")).text(), "Pick a model first.");
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> quorvella_core::Result<int> {
    if (n % 2 != 0) return Error::invalid_state("odd");
    return n / 2;
  };
  auto quarter = [&](int n) -> quorvella_core::Result<int> {
    // On failure the macro returns the error from quarter at once. quarter(8) runs 8, 4, 2;
    // quarter(6) gets 3 from the first half, and the second refuses it as odd.
    BOOST_OUTCOME_TRY(auto h, half(n));
    return half(h);
  };
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().to_string(), "invalid state: odd");
}

TEST(Error, ExceptionsBecomeOther) {
  Error e = [] {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      // It takes no argument and reads the exception being handled, so it has to be called inside
      // the catch block.
      return Error::from_exception();
    }
  }();
  EXPECT_EQ(e.kind(), Kind::Other);
  EXPECT_EQ(e.to_string(), "boom");
}

}  // namespace
