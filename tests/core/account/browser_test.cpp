// The browser sign-in against the local server's own authorization page: an opener plays the
// browser (it gets the page, posts its form, follows the redirect to the loopback listener and
// keeps what that answered), and the sign-in's endings, cancels and replacements.

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/account/oauth.hpp"
#include "server/server.hpp"
#include "core/account/folders/registry.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace account = quorvella_core::account;
namespace json = quorvella_base::json;
using account::Phase;
using quorvella_server::Knob;
using quorvella_test::AccountTest;
using namespace std::chrono_literals;

// What the browser does with a page it is sent to.
enum class Does { sign_in, deny, nothing, wrong_state_first };

class Browser {
 public:
  Browser(std::uint16_t server_port, Does does) : server_port_(server_port), does_(does) {}
  ~Browser() { join(); }

  account::Account::Opener opener() {
    return [this](const std::string& url) {
      std::lock_guard g(mutex_);
      opened_.push_back(url);
      if (does_ != Does::nothing) threads_.emplace_back([this, url] { visit(url); });
    };
  }
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard g(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  std::vector<std::string> opened() const {
    std::lock_guard g(mutex_);
    return opened_;
  }
  // What the loopback listener answered, in order: status and page.
  std::vector<std::pair<int, std::string>> answers() const {
    std::lock_guard g(mutex_);
    return answers_;
  }

  std::vector<std::string> codes() const {
    std::lock_guard g(mutex_);
    return codes_;
  }

  std::string email = "ada@example.com";
  std::string password = "pw";

 private:
  void visit(const std::string& url) {
    const std::string path = url.substr(url.find("/authorize"));
    httplib::Client page("127.0.0.1", server_port_);
    auto got = page.Get(path);
    if (!got || got->status != 200) return;
    httplib::Params form;
    constexpr std::string_view input = R"(<input type="hidden" name=")";
    for (std::size_t at = got->body.find(input); at != std::string::npos; at = got->body.find(input, at + 1)) {
      const std::size_t name = at + input.size();
      const std::size_t name_end = got->body.find('"', name);
      const std::size_t value = got->body.find("value=\"", name_end) + 7;
      form.emplace(got->body.substr(name, name_end - name), got->body.substr(value, got->body.find('"', value) - value));
    }
    form.emplace("email", email);
    form.emplace("password", password);
    form.emplace("action", does_ == Does::deny ? "cancel" : "sign_in");
    auto posted = page.Post("/authorize", form);
    if (!posted || posted->status != 302) return;
    const std::string location = posted->get_header_value("Location");
    constexpr std::string_view loopback = "http://127.0.0.1:";
    if (!location.starts_with(loopback)) return;
    const std::size_t slash = location.find('/', loopback.size());
    const int port = std::stoi(location.substr(loopback.size(), slash - loopback.size()));
    const std::string target = location.substr(slash);
    const std::string query = target.substr(target.find('?') + 1);
    {
      std::lock_guard g(mutex_);
      for (std::size_t at = 0; at < query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        if (query.compare(at, 5, "code=") == 0) codes_.push_back(query.substr(at + 5, end - at - 5));
        at = end + 1;
      }
    }
    httplib::Client back("127.0.0.1", port);
    back.set_read_timeout(40, 0);
    if (does_ == Does::wrong_state_first) {
      std::string other = target;
      const std::size_t state = other.find("state=") + 6;
      other.replace(state, other.find('&', state) - state, "not-it");
      auto wrong = back.Get(other);
      std::lock_guard g(mutex_);
      if (wrong) answers_.emplace_back(wrong->status, wrong->body);
    }
    auto answered = back.Get(target);
    std::lock_guard g(mutex_);
    if (answered) answers_.emplace_back(answered->status, answered->body);
  }

  std::uint16_t server_port_;
  Does does_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> opened_;
  std::vector<std::pair<int, std::string>> answers_;
  std::vector<std::string> codes_;
};

class BrowserSignIn : public AccountTest {
 protected:
  BrowserSignIn() {
    config.authorize = server->authorize_url();
    config.client_id = "quorvella-local";
    server->allow_sign_up(true);
  }
  account::Account::Ending sign_in(account::Account& a, Browser& b) { return run(a.sign_in(b.opener())); }
  // Runs a sign-in beside the test, which steers it.
  std::future<account::Account::Ending> start(std::shared_ptr<account::Account> a, Browser& b) {
    return std::async(std::launch::async, [this, a, &b] { return run(a->sign_in(b.opener())); });
  }
  static bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(10ms))
      if (f()) return true;
    return false;
  }
  static const std::string& signed_in_page() {
    static const std::string p = account::oauth::page(false);
    return p;
  }
  static const std::string& neutral_page() {
    static const std::string p = account::oauth::page(true);
    return p;
  }
};

TEST_F(BrowserSignIn, TheBrowserSignsInOnTheServersPage) {
  auto a = make();
  Browser b(server->port(), Does::wrong_state_first);
  auto done = sign_in(*a, b);
  b.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), false);
  EXPECT_EQ(a->view().phase, Phase::signed_in);
  EXPECT_EQ(a->view().user->email, "ada@example.com");
  // The wrong state first got the neutral page and took nothing; the right one got signed in.
  EXPECT_EQ(b.answers(), (std::vector<std::pair<int, std::string>>{{200, neutral_page()}, {200, signed_in_page()}}));
  ASSERT_EQ(b.opened().size(), 1u);
  const std::string url = b.opened()[0];
  EXPECT_TRUE(url.starts_with(server->authorize_url() + "?client_id=quorvella%2Dlocal&redirect_uri=http%3A%2F%2F127%2E0%2E0%2E1%3A"));
  EXPECT_TRUE(url.ends_with("&prompt=select_account"));
  const auto sent = server->requests();
  auto exchange = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.path == "/v1/auth/google"; });
  ASSERT_NE(exchange, sent.end());
  const auto body = json::parse_strict(exchange->body).value().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : body) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "code_verifier", "device", "nonce", "redirect_uri"}));
  EXPECT_EQ(exchange->header("authorization"), std::nullopt);
  // Nothing waits any more.
  int reopened = 0;
  a->reopen([&](const std::string&) { ++reopened; });
  EXPECT_EQ(reopened, 0);
}

// The account's folder is another: the program relaunches on it, and until then the sign-in
// shows as waiting, never as signed out.
TEST_F(BrowserSignIn, ASignInToAnotherFolderWaitsForTheRelaunch) {
  quorvella_core::account::folders::Registry r;
  r.folders["ada@example.com"] = "accounts/ab12";
  ASSERT_TRUE(r.save(dir.path()));
  auto a = make();
  Browser b(server->port(), Does::sign_in);
  auto done = sign_in(*a, b);
  b.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), std::optional<bool>(true));
  EXPECT_EQ(a->view().phase, Phase::waiting);
}

TEST_F(BrowserSignIn, ADenialFallsBackWithNothingToSay) {
  auto a = make();
  Browser b(server->port(), Does::deny);
  auto done = sign_in(*a, b);
  b.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(a->view().phase, Phase::signed_out);
  EXPECT_EQ(b.answers(), (std::vector<std::pair<int, std::string>>{{200, neutral_page()}}));
  EXPECT_EQ(server->count("POST", "/v1/auth/google"), 0u);
}

TEST_F(BrowserSignIn, FromEndedTheHintIsTheProfileAndAFailureReturnsThere) {
  activate("ada@example.com", ada());
  auto a = make();
  ASSERT_EQ(a->view().phase, Phase::ended);
  Browser b(server->port(), Does::deny);
  (void)sign_in(*a, b);
  b.join();
  ASSERT_EQ(b.opened().size(), 1u);
  EXPECT_TRUE(b.opened()[0].ends_with("&prompt=select_account&login_hint=ada%40example%2Ecom"));
  EXPECT_EQ(a->view().phase, Phase::ended);
}

TEST_F(BrowserSignIn, TheServicesAnswersToTheExchange) {
  struct Case {
    Knob knob;
    std::optional<std::string> refused;
    bool online;
  };
  const std::vector<Case> cases{
      {Knob::json(403, R"({"email":5})"), "", true},
      {Knob::json(403, R"({"email":"Ada@Example.com"})"), "Ada@Example.com", true},
      {Knob::json(403, R"({"error":"x"})"), std::nullopt, true},
      {Knob::json(401, "{}"), std::nullopt, true},
      {Knob::json(404, "not json"), std::nullopt, true},
      {Knob::json(429, "{}"), std::nullopt, false},
      {Knob::json(503, "{}"), std::nullopt, false},
  };
  auto a = make();
  for (const Case& c : cases) {
    a->set([&](account::State& s) { s.online = !c.online; });
    server->script("POST", "/v1/auth/google", {c.knob});
    Browser b(server->port(), Does::sign_in);
    auto done = sign_in(*a, b);
    b.join();
    const std::string label = fmt::format("{} {}", c.knob.status, c.knob.body);
    ASSERT_TRUE(done) << label;
    EXPECT_EQ(done.value(), std::nullopt) << label;
    EXPECT_EQ(a->view().phase, Phase::signed_out) << label;
    EXPECT_EQ(a->view().refused, c.refused) << label;
    EXPECT_EQ(a->view().online, c.online) << label;
    EXPECT_EQ(b.answers(), (std::vector<std::pair<int, std::string>>{{200, neutral_page()}})) << label;
  }
}

TEST_F(BrowserSignIn, ACancelBeforeTheBrowserComesBack) {
  auto a = make();
  Browser b(server->port(), Does::nothing);
  auto running = start(a, b);
  ASSERT_TRUE(eventually([&] { return a->view().phase == Phase::waiting && !b.opened().empty(); }));
  // Reopened twice: the same page twice.
  a->reopen(b.opener());
  a->reopen(b.opener());
  ASSERT_EQ(b.opened().size(), 3u);
  EXPECT_EQ(b.opened()[1], b.opened()[0]);
  EXPECT_EQ(b.opened()[2], b.opened()[0]);
  a->cancel();
  auto done = running.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(a->view().phase, Phase::signed_out);
}

TEST_F(BrowserSignIn, ACancelDuringTheExchangeAbandonsIt) {
  auto a = make();
  Knob slow = Knob::json(200, "{}");
  slow.delay = 1500ms;
  server->script("POST", "/v1/auth/google", {slow});
  Browser b(server->port(), Does::sign_in);
  auto running = start(a, b);
  ASSERT_TRUE(eventually([&] { return server->count("POST", "/v1/auth/google") == 1; }));
  a->cancel();
  auto done = running.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done.value(), std::nullopt);
  EXPECT_EQ(a->view().phase, Phase::signed_out);
  b.join();
  EXPECT_EQ(b.answers(), (std::vector<std::pair<int, std::string>>{{200, neutral_page()}}));
  EXPECT_FALSE(secrets->value(config.session_key("ada@example.com")));
}

TEST_F(BrowserSignIn, ASecondSignInReplacesTheFirst) {
  auto a = make();
  Browser idle(server->port(), Does::nothing);
  auto first = start(a, idle);
  ASSERT_TRUE(eventually([&] { return a->view().phase == Phase::waiting && !idle.opened().empty(); }));
  Browser b(server->port(), Does::sign_in);
  auto done = sign_in(*a, b);
  b.join();
  auto ended = first.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended.value(), std::nullopt);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), false);
  EXPECT_EQ(a->view().phase, Phase::signed_in);
  ASSERT_EQ(b.opened().size(), 1u);
  EXPECT_NE(b.opened()[0], idle.opened()[0]);  // new state, nonce and challenge
  // The first one's page leads nowhere now.
  Browser late(server->port(), Does::sign_in);
  late.opener()(idle.opened()[0]);
  late.join();
  EXPECT_TRUE(late.answers().empty());
}

TEST_F(BrowserSignIn, AnOverlongCodeIsNotHandedOverAndOneOf2048Is) {
  auto a = make();
  server->code_length(2049);
  Browser b(server->port(), Does::sign_in);
  auto running = start(a, b);
  ASSERT_TRUE(eventually([&] { return !b.answers().empty(); }));
  EXPECT_EQ(b.answers(), (std::vector<std::pair<int, std::string>>{{200, neutral_page()}}));
  EXPECT_EQ(a->view().phase, Phase::waiting);
  a->cancel();
  EXPECT_EQ(running.get().value(), std::nullopt);

  server->code_length(2048);
  Browser c(server->port(), Does::sign_in);
  auto done = sign_in(*a, c);
  c.join();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), false);
}

TEST_F(BrowserSignIn, APasswordSignInEndsAWaitingBrowserSignIn) {
  auto a = make();
  Browser idle(server->port(), Does::nothing);
  auto first = start(a, idle);
  ASSERT_TRUE(eventually([&] { return a->view().phase == Phase::waiting; }));
  server->script("POST", "/v1/auth/password", {Knob::json(401, "{}")});
  auto wrong = run(a->sign_in_password("ada@example.com", "nope"));
  EXPECT_FALSE(wrong);
  EXPECT_EQ(first.get().value(), std::nullopt);
  EXPECT_EQ(a->view().phase, Phase::signed_out);
}

// Every secret of both sign-ins, a renewal, a sign-out and its delivery, looked for in the log
// (at trace level, the server's lines among them) and in every file of the data folder and of
// the server's: none is there, and the refresh token is only in the keyring.
TEST_F(BrowserSignIn, NoSecretIsLoggedOrWrittenOutsideTheKeyring) {
  quorvella_test::TempDir kept;
  serve_in(kept.path(), /*request_bodies=*/true);  // the verifier is read from what was sent
  const auto level = spdlog::get_level();
  spdlog::set_level(spdlog::level::trace);
  std::vector<std::string> secrets_seen;
  std::vector<std::string> refresh_tokens;
  {
    quorvella_test::LogCapture log;
    auto a = make();
    Browser b(server->port(), Does::sign_in);
    b.password = "browser-password-1";
    ASSERT_TRUE(sign_in(*a, b));
    b.join();
    auto take = [&] {
      auto s = a->state().locked();
      if (s->access_token) secrets_seen.push_back(*s->access_token);
      if (s->refresh_token) {
        secrets_seen.push_back(*s->refresh_token);
        refresh_tokens.push_back(*s->refresh_token);
      }
    };
    take();
    // A renewal, then a sign-out whose delivery fails once and is delivered later.
    a->set([&](account::State& s) { s.refresh_at = now; });
    ASSERT_EQ(run(a->current_token()).kind, account::Renewal::Kind::token);
    take();
    server->script("POST", "/v1/auth/signout", {Knob::json(503, "{}")});
    run_void(a->sign_out());
    server->script("POST", "/v1/auth/signout", {});
    run_void(a->tick(false));
    ASSERT_TRUE(run(a->sign_in_password("ada@example.com", "browser-password-1")));
    take();
    for (const std::string& c : b.codes()) secrets_seen.push_back(c);
    for (const auto& r : server->requests())
      if (r.path == "/v1/auth/google")
        secrets_seen.emplace_back(json::parse_strict(r.body).value().at("code_verifier").as_string());
    secrets_seen.emplace_back("browser-password-1");
    ASSERT_GE(secrets_seen.size(), 8u);
    for (const std::string& line : log.lines())
      for (const std::string& secret : secrets_seen) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  spdlog::set_level(level);
  for (const auto* root : {&dir.path(), &kept.path()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const std::string& secret : secrets_seen)
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
  }
  // The keyring holds the last refresh token and nothing of the earlier ones.
  const std::string saved = secrets->value(config.session_key("ada@example.com")).value_or("");
  EXPECT_NE(saved.find(refresh_tokens.back()), std::string::npos);
  EXPECT_EQ(secrets->value(config.revoke_key("ada@example.com")), std::nullopt);
}

}  // namespace
