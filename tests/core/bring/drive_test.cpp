/*
 * Runs two blocking jobs from a coroutine on a small runtime, one that reads the database and one
 * that throws, and checks what each hands back.
 */
#include "core/bring/drive/drive.hpp"

#include <future>
#include <stdexcept>

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "tests/core/bring/fixture.hpp"

namespace {

namespace drive = quorvella_core::bring::drive;
namespace asio = quorvella_core::runtime::asio;
using quorvella_core::Result;
using quorvella_test::bring::Fixture;

// A job runs on the pool with a clone of the handle; one that throws comes back as an error.
TEST(BringDrive, BlockingJobsRunOnTheirOwnHandle) {
  Fixture f;
  f.film("prj_a");
  quorvella_core::runtime::Runtime rt(1);
  auto reads = [](const quorvella_core::db::Db& d) -> Result<std::string> {
    return d.read()->query_value<std::string>("SELECT id FROM projects");
  };
  auto throws = [](const quorvella_core::db::Db&) -> Result<std::string> { throw std::runtime_error("job died"); };
  auto task = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto a = co_await drive::blocking(rt.blocking(), f.db, reads);
    auto b = co_await drive::blocking(rt.blocking(), f.db, throws);
    // Both outcomes become plain strings, so the error text of the throwing job can be searched
    // after the coroutine has ended.
    co_return std::pair{a ? a.value() : a.error().to_string(), b ? b.value() : b.error().to_string()};
  };
  // The test thread, not a runtime thread, waits on the future, so this wait does not hold up the
  // coroutine.
  auto got = asio::co_spawn(rt.executor(), task(), asio::use_future).get();
  EXPECT_EQ(got.first, "prj_a");
  EXPECT_NE(got.second.find("job died"), std::string::npos) << got.second;
}

}  // namespace
