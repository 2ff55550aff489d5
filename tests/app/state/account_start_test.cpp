// The account at start, as the composition root makes it: the saved sign-in from a real keyring,
// the first token request renewing at the local server, the account photo through the media
// scheme, a folder another account owns, a first sign-in in a program started signed out, a
// start after the server restarted, and the assistant's keys read from the keyring into its
// runtime. These run only inside
// tests/support/keyring-session.sh (ctest's "account_start").

#include <cstdlib>
#include <future>

#include <thread>

#include <gtest/gtest.h>

#include "app/startup/media_scheme.hpp"
#include "app/state/init.hpp"
#include "app/state/keychain.hpp"
#include "core/api/films.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/account/folders/registry.hpp"
#include "core/open/open.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace state = quorvella_app::state;
namespace account = quorvella_core::account;
namespace folders = quorvella_core::account::folders;
namespace platform = quorvella_app::platform;

class AccountStart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("QUORVELLA_KEYRING");
    if (mode == nullptr || std::string(mode) != "service") GTEST_SKIP() << "runs inside keyring-session.sh";
    auto started = quorvella_server::Server::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(started).value();
    cloud = account::CloudConfig::from_env("9.8.7", account::BuiltIn{server->base(), "https://a", "c", server->ca_file()});
  }
  void TearDown() override {
    if (server) (void)keychain.remove(cloud.session_key("ada@example.com"));
    if (server) (void)keychain.remove("assistant:openrouter");
  }

  // A sign-in of "ada@example.com" saved as the program saves it, her folder the top one.
  void saved_sign_in() {
    const std::string token = server->session_for("u1", "ada@example.com", "Ada");
    folders::Profile p{"u1", "ada@example.com", "Ada", server->picture_url("u1"), "google"};
    folders::Registry r;
    r.active[cloud.env] = p.email;
    r.folders[p.email] = "";
    r.profiles[p.email] = p;
    ASSERT_TRUE(r.save(dir / "data"));
    ASSERT_TRUE(keychain.set(cloud.session_key(p.email), account::stored_text(account::Stored{token, p})));
  }

  // The engines, then the account, as the set-up makes them.
  state::Built start(quorvella_core::runtime::Runtime& rt) {
    state::Built built = engines(rt);
    state::start_account(rt, built, state::folders(dir / "data", dir / "home", cloud.env), cloud);
    return built;
  }
  state::Built engines(quorvella_core::runtime::Runtime& rt) {
    auto built = state::init(rt, state::folders(dir / "data", dir / "home", cloud.env),
                             [](const fs::path&) { return std::nullopt; }, cloud);
    if (!built) throw std::runtime_error(built.error());
    return std::move(built).value();
  }

  int photo_status(const state::Built& built, std::string* body = nullptr) {
    platform::State shell;
    shell.manage(std::make_shared<quorvella_app::MediaCore>(quorvella_app::MediaCore{
        built.core.db, built.core.projects_dir, built.core.variants_pool, built.core.cloud_media}));
    shell.manage(built.photo);
    auto handler = quorvella_app::media_handler([&shell] { return &shell; });
    auto answered = std::make_shared<std::promise<platform::SchemeResponse>>();
    auto future = answered->get_future();
    handler(platform::SchemeRequest{"GET", "/account/photo", {}, {}},
            platform::Responder([answered](platform::SchemeResponse r) { answered->set_value(std::move(r)); }));
    platform::SchemeResponse r = future.get();
    if (body != nullptr) *body = r.body;
    return r.status;
  }

  quorvella_test::TempDir dir;
  std::unique_ptr<quorvella_server::Server> server;
  account::CloudConfig cloud;
  state::KeychainSecrets keychain;
};

TEST_F(AccountStart, AStoredSignInIsRenewedByTheAccountTasksFirstTickWithItsPhoto) {
  saved_sign_in();
  quorvella_core::runtime::Runtime rt(2, 8);
  state::Built built = start(rt);
  EXPECT_EQ(built.account->view().phase, account::Phase::signed_in);
  // The account task's first tick renews at once and then fetches the photo.
  std::string body;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (photo_status(built, &body) != 200 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(body.starts_with("\x89PNG"));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  auto headers = quorvella_test::await(rt.executor(), built.token->headers());
  ASSERT_TRUE(headers);
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);  // the token is fresh
  ASSERT_EQ(headers->size(), 1u);
  EXPECT_EQ((*headers)[0].second, "Bearer " + *built.account->state().locked()->access_token);
  // The folder is the account's now, and the renewed sign-in is in the keyring.
  EXPECT_EQ(built.core.db.read()->query_value<std::string>("SELECT value FROM settings WHERE key = 'user_id'").value(),
            "u1");
  auto saved = keychain.get(cloud.session_key("ada@example.com"));
  ASSERT_TRUE(saved && saved.value());
  EXPECT_NE(saved.value()->find(*built.account->state().locked()->refresh_token), std::string::npos);
}

// The composition builds the engines alone: a start that fails after it never touched the
// saved sign-in, the folder's owner or the server.
TEST_F(AccountStart, TheEnginesAloneLeaveTheAccountUnmade) {
  saved_sign_in();
  quorvella_core::runtime::Runtime rt(2, 8);
  state::Built built = engines(rt);
  EXPECT_EQ(built.account, nullptr);
  EXPECT_FALSE(built.token->signed_in());
  EXPECT_NE(built.core.db.read()->query_optional<std::string>("SELECT value FROM settings WHERE key = 'user_id'").value(),
            std::optional<std::string>("u1"));
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 0u);
  // Made afterwards, it adopts the folder and the engines have their session.
  state::start_account(rt, built, state::folders(dir / "data", dir / "home", cloud.env), cloud);
  EXPECT_TRUE(built.token->signed_in());
  EXPECT_EQ(built.core.db.read()->query_value<std::string>("SELECT value FROM settings WHERE key = 'user_id'").value(),
            "u1");
}

// The notification socket starts with the engines, before the session is bound, and finds no
// token; a signed-in start rings it at once rather than after its 10 s wait for one.
TEST_F(AccountStart, ASignedInStartOpensItsNotificationSocketAtOnce) {
  saved_sign_in();
  quorvella_core::runtime::Runtime rt(2, 8);
  state::Built built = start(rt);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (server->count("GET", "/v1/live") == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(server->count("GET", "/v1/live"), 1u);
}

TEST_F(AccountStart, SignedOutThePhotoIsNotFound) {
  quorvella_core::runtime::Runtime rt(1, 8);
  state::Built built = start(rt);
  EXPECT_EQ(built.account->view().phase, account::Phase::signed_out);
  EXPECT_EQ(quorvella_test::await(rt.executor(), built.token->headers()), std::nullopt);
  EXPECT_EQ(photo_status(built), 404);
}

TEST_F(AccountStart, AFolderOwnedByAnotherAccountEndsTheSignInThere) {
  saved_sign_in();
  {
    auto db = quorvella_core::open::open_account(dir / "data" / "quorvella.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db.value().conn()->execute("INSERT INTO settings (key, value) VALUES ('user_id', 'u2')"));
  }
  quorvella_core::runtime::Runtime rt(1, 8);
  state::Built built = start(rt);
  EXPECT_EQ(built.account->view().phase, account::Phase::ended);
  EXPECT_EQ(quorvella_test::await(rt.executor(), built.token->headers()), std::nullopt);
  EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 0u);
  auto kept = keychain.get(cloud.session_key("ada@example.com"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept.value());
}

TEST_F(AccountStart, AFirstSignInHereSavesTheFilmsMadeAfterItWithoutAStartAgain) {
  ASSERT_TRUE(server->add_user("ada@example.com", "a long enough password", "Ada"));
  quorvella_core::runtime::Runtime rt(2, 8);
  state::Built built = start(rt);
  ASSERT_EQ(built.account->view().phase, account::Phase::signed_out);
  EXPECT_FALSE(quorvella_core::api::signed_in(built.core));
  auto ending = quorvella_test::await(rt.executor(), built.account->sign_in_password("ada@example.com", "a long enough password"));
  ASSERT_TRUE(ending) << ending.error();
  EXPECT_EQ(ending.value(), std::optional<bool>(false));  // here: the folder is adopted, nothing starts again
  EXPECT_TRUE(quorvella_core::api::signed_in(built.core));
  auto film = quorvella_core::sync::as_origin(quorvella_core::sync::you,
                                              [&] { return quorvella_core::api::create_project(built.core, "The Lighthouse"); });
  ASSERT_TRUE(film);
  // The engines run from the start: the film's rows reach the server and leave the outbox.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto waiting = [&] {
    return built.core.db.read()->query_value<std::int64_t>("SELECT count(*) FROM sync_outbox").value();
  };
  while ((server->count("POST", "/v1/mutate") == 0 || waiting() != 0) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(server->count("POST", "/v1/mutate"), 1u);
  EXPECT_EQ(waiting(), 0);
}

// ./run.sh restarts a server of an older build: a program started again after that opens signed
// in, its renewal answered and its keyring entry kept.
TEST_F(AccountStart, AStartAfterTheServerRestartedIsStillSignedIn) {
  quorvella_server::Options kept;
  kept.folder = dir / "server";
  auto own = quorvella_server::Server::start(kept);
  ASSERT_TRUE(own) << own.error();
  server = std::move(own).value();
  cloud = account::CloudConfig::from_env("9.8.7", account::BuiltIn{server->base(), "https://a", "c", server->ca_file()});
  saved_sign_in();
  // One start of the program: renewed, and the renewal saved, then quit.
  auto renewed = [&](const state::Built& built) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::optional<std::string> refresh;
      {
        auto st = built.account->state().locked();
        if (st->access_token || st->phase == account::Phase::ended) refresh = st->refresh_token.value_or("");
      }
      if (refresh && refresh->empty()) return false;
      auto saved = keychain.get(cloud.session_key("ada@example.com"));
      if (refresh && saved && saved.value() && saved.value()->find(*refresh) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  for (int start_n = 0; start_n < 2; ++start_n) {
    SCOPED_TRACE(start_n);
    if (start_n == 1) {
      kept.port = server->port();
      server.reset();
      own = quorvella_server::Server::start(kept);
      ASSERT_TRUE(own) << own.error();
      server = std::move(own).value();
    }
    quorvella_core::runtime::Runtime rt(2, 8);
    state::Built built = start(rt);
    EXPECT_TRUE(renewed(built));
    EXPECT_EQ(built.account->view().phase, account::Phase::signed_in);
    EXPECT_EQ(server->count("POST", "/v1/auth/refresh"), 1u);
  }
}

TEST_F(AccountStart, TheAssistantKeysInTheKeyringReachItsRuntime) {
  ASSERT_TRUE(keychain.set("assistant:openrouter", "sk-or-saved"));
  quorvella_core::runtime::Runtime rt(1, 8);
  state::Built built = start(rt);
  auto ar = std::dynamic_pointer_cast<quorvella_core::assistant::runtime::AssistantRuntime>(built.core.assistant);
  ASSERT_NE(ar, nullptr);
  auto key = ar->key_for("openrouter", "anthropic/claude-haiku-4.5");
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key.value().reveal(), "sk-or-saved");
  for (std::string_view provider : {"openai", "anthropic", "google"}) {
    EXPECT_FALSE(ar->has_api_key(provider)) << provider;
    EXPECT_FALSE(ar->keychain_refused(provider)) << provider;
  }
}

}  // namespace
