// The account's picture: which answers are kept, how large, and that the file is always whole.

#include <fstream>
#include <future>
#include <iterator>

#include <gtest/gtest.h>

#include "core/account/account.hpp"
#include "server/server.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace fs = std::filesystem;
using quorvella_server::Knob;
using quorvella_test::AccountTest;

// A missing file reads as an empty string, the same as an empty file, so tests for a file's
// absence use fs::exists.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AccountPhoto : public AccountTest {
 protected:
  // The sign-in has to be stored before make(), because an account picks up its session when it is
  // created.
  AccountPhoto() {
    sign_in();
    a = make();
  }
  // The lock lasts for this one statement, so it is free again before fetch_photo runs.
  void picture_at(std::string url) { a->state().locked()->user->picture_url = std::move(url); }
  fs::path file() const { return a->photo_file("ada@example.com"); }
  std::shared_ptr<account::Account> a;
  const std::string path = "/pictures/u1.png";
};

TEST_F(AccountPhoto, TheServersPictureIsKeptAndTheViewFollowsItsVersion) {
  EXPECT_EQ(a->view().user->photo, std::nullopt);
  run_void(a->fetch_photo());
  const std::string first = bytes_of(file());
  // These eight bytes are the signature at the start of a PNG file.
  EXPECT_TRUE(first.starts_with("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(a->view().user->photo, "quorvella://localhost/account/photo?v=1");
  EXPECT_EQ(a->photo(), file());
  EXPECT_EQ(changes, 1);
  // The same bytes again: a new version all the same, so the page reloads it.
  run_void(a->fetch_photo());
  EXPECT_EQ(bytes_of(file()), first);
  EXPECT_EQ(a->view().user->photo, "quorvella://localhost/account/photo?v=2");
  EXPECT_EQ(changes, 2);
}

TEST_F(AccountPhoto, OnlyHttpsAddressesAreFetched) {
  // One plain http address, one with its scheme in capitals and one ftp. The second is refused
  // too, so the scheme is compared case by case, and no request reaches the server.
  for (const std::string& url : {server->plain_base() + path, std::string("HTTPS://127.0.0.1/x"), std::string("ftp://x")}) {
    picture_at(url);
    run_void(a->fetch_photo());
  }
  a->state().locked()->user->picture_url.reset();
  run_void(a->fetch_photo());
  EXPECT_EQ(server->requests().size(), 0u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(AccountPhoto, ContentTypesAndSizes) {
  struct Case {
    Knob knob;
    bool kept;
  };
  const std::string png = "\x89PNG body";
  // The content type decides and not the bytes, since the text "jpeg" is kept. Parameters after
  // ';' are ignored, the case of the type counts, and the size limit is exclusive: 1,999,999 bytes
  // are kept and 2,000,000 are not.
  const std::vector<Case> cases{
      {Knob::text(200, png, "image/png; q=1"), true},
      {Knob::text(200, "jpeg", "image/jpeg"), true},
      {Knob::text(200, png, "Image/png"), false},
      {Knob::text(200, png, "text/html"), false},
      {Knob::text(200, png, ""), false},
      {Knob::text(404, png, "image/png"), false},
      {Knob::text(200, std::string(1'999'999, 'a'), "image/png"), true},
      {Knob::text(200, std::string(2'000'000, 'b'), "image/png"), false},
  };
  quorvella_test::LogCapture log;
  std::string last;
  for (const Case& c : cases) {
    server->script("GET", path, {c.knob});
    run_void(a->fetch_photo());
    // A refused answer must leave the earlier picture alone, so the expected bytes carry over from
    // the last kept case.
    if (c.kept) last = c.knob.body;
    EXPECT_EQ(bytes_of(file()), last) << c.knob.content_type << " " << c.knob.body.size();
  }
  // Three of the eight cases are kept, and only those raise the version.
  EXPECT_EQ(a->state().locked()->photo_version, 3u);
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("account"), std::string::npos) << line;
}

TEST_F(AccountPhoto, ASlowHostIsGivenUpAfterTenSeconds) {
  Knob slow = Knob::text(200, "late", "image/png");
  // The delay is real time, one second beyond the limit, so this test runs for about ten seconds.
  slow.delay = std::chrono::seconds(11);
  server->script("GET", path, {slow});
  run_void(a->fetch_photo());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(a->state().locked()->photo_version, 0u);
}

TEST_F(AccountPhoto, TwoDownloadsAtOnceLeaveOneWholeFile) {
  const std::string one(1'500'000, '1');
  const std::string two(1'500'000, '2');
  server->script("GET", path, {Knob::text(200, one, "image/png"), Knob::text(200, two, "image/png")});
  // Wraps the void coroutine so that it yields a value. The account is a parameter and not a
  // capture, so the coroutine's frame keeps it alive by itself.
  auto task = [](std::shared_ptr<account::Account> a) -> boost::asio::awaitable<int> {
    co_await a->fetch_photo();
    co_return 0;
  };
  auto x = quorvella_test::start(rt.executor(), task(a));
  auto y = quorvella_test::start(rt.executor(), task(a));
  x.get();
  y.get();
  const std::string kept = bytes_of(file());
  // Either picture may win, but a mix of '1' and '2' would mean both downloads had written to the
  // same file.
  EXPECT_TRUE(kept == one || kept == two);
  EXPECT_EQ(a->state().locked()->photo_version, 2u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(file().parent_path())) files += e.is_regular_file();
  // A second file in the folder would be a temporary one left behind by a download.
  EXPECT_EQ(files, 1u);
}

}  // namespace
