/*
 * Pins the run status type from two sides: the texts it reads and writes, and the moves it allows
 * between states. Both tests walk RunStatus::all, so they lean on its order as well as its
 * contents.
 */
#include "core/models/run_status.hpp"

#include <gtest/gtest.h>

namespace {

using quorvella_core::models::RunStatus;

TEST(RunStatus, ParseAcceptsExactlyTheTenTexts) {
  for (RunStatus s : RunStatus::all) {
    auto parsed = RunStatus::parse(s.text());
    ASSERT_TRUE(parsed) << s.text();
    EXPECT_EQ(parsed.value(), s);
  }
  // Parsing is exact: a capital, a space at either end, the empty text and a hyphen for the
  // underscore all fail. The error carries the input unchanged after a fixed prefix.
  for (const char* bad : {"Done", " done", "", "done ", "collect-failed"}) {
    auto parsed = RunStatus::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), quorvella_core::Error::Kind::InvalidState);
    EXPECT_EQ(*parsed.error().text(), std::string("unknown run status ") + bad);
  }
}

TEST(RunStatus, MoveMatrix) {
  // Rows: from, in declaration order; columns: to, in declaration order.
  //                        aw su qu ru co cf do fa un ca
  const char* matrix[10] = {"0  1  0  0  0  0  0  0  0  1",   // awaiting_confirm
                            "0  0  1  0  0  0  0  1  1  1",   // submitting
                            "0  0  0  1  1  0  0  1  1  1",   // queued
                            "0  0  0  0  1  0  0  1  1  1",   // running
                            "0  0  0  0  0  1  1  1  0  0",   // collecting
                            "0  0  0  0  1  0  1  0  0  0",   // collect_failed
                            "0  0  0  0  0  0  0  0  0  0",   // done
                            "0  0  0  0  0  0  0  0  0  0",   // failed
                            "0  0  1  0  1  0  0  1  0  0",   // unknown
                            "0  0  0  0  1  0  0  0  0  0"};  // cancelled
  // Positions in RunStatus::all pick the row and the column, so reordering the statuses shifts the
  // matrix. Row 0 without its spaces is 0100000001: awaiting_confirm may move to submitting or
  // cancelled and nowhere else.
  for (std::size_t from = 0; from < 10; ++from) {
    std::string row = matrix[from];
    std::erase(row, ' ');
    for (std::size_t to = 0; to < 10; ++to) {
      RunStatus f = RunStatus::all[from];
      RunStatus t = RunStatus::all[to];
      EXPECT_EQ(f.can_move_to(t), row[to] == '1') << f.text() << " -> " << t.text();
    }
  }
}

}  // namespace
