// The composition root on a real data folder: the folder the account registry chooses, what
// `Core` holds, that the start's own writes (the sweep's purge of a long-deleted film) are the
// system's and its folder goes, and the assistant runtime it starts, whose host the exit hook ends.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup/core.hpp"
#include "app/startup/quit.hpp"
#include "app/state/init.hpp"
#include "app/state/keychain.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/account/folders/registry.hpp"
#include "core/api/films.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/origin.hpp"
#include "tests/fakes/shell/recording.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace state = quorvella_app::state;
namespace api = quorvella_core::api;
namespace sync = quorvella_core::sync;
namespace art = quorvella_core::assistant::runtime;
using namespace std::chrono_literals;

// Whether the process is there (a child the supervisor has reaped is not).
bool running(pid_t pid) { return ::kill(pid, 0) == 0; }

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Init : public ::testing::Test {
 protected:
  // No keyring answers here: the start goes on without a fal key.
  void SetUp() override { ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1); }

  quorvella_test::TempDir dir;
  state::Folders folders = state::folders(dir / "data", dir / "home", "staging");
  std::vector<fs::path> trashed;
  state::TrashMove trash = [this](const fs::path& p) {
    trashed.push_back(p);
    return std::nullopt;
  };
};

TEST_F(Init, CoreHoldsEveryEngineAndTheFilmsFolder) {
  EXPECT_EQ(folders.films, dir / "home" / "Quorvella" / "Projects");
  quorvella_core::runtime::Runtime rt(2, 8);
  auto built = state::init(rt, folders, trash, {});
  ASSERT_TRUE(built) << built.error();
  const api::Core& core = built.value().core;
  EXPECT_TRUE(fs::is_directory(folders.data) && fs::is_directory(folders.films));
  EXPECT_TRUE(fs::exists(folders.data / "quorvella.db"));
  EXPECT_EQ(core.projects_dir, folders.films);
  EXPECT_FALSE(core.runner.has_fal());
  ASSERT_NE(core.assistant, nullptr);
  core.assistant->stop_project("prj_1");
  EXPECT_FALSE(core.dev);
  // Signed out the cloud engines run too, waiting for a session.
  ASSERT_NE(core.sync, nullptr);
  EXPECT_FALSE(api::signed_in(core));
  EXPECT_TRUE(core.handle.has_value());
  EXPECT_NE(core.runtime, nullptr);
  EXPECT_NE(core.cloud_media, nullptr);
  ASSERT_NE(built.value().film->core(), nullptr);
  EXPECT_EQ(built.value().film->core()->projects_dir, folders.films);
  // The runner publishes on the hub the core holds.
  auto rx = core.hub.subscribe();
  core.runner.notify("run_1", "prj_1");
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_TRUE(trashed.empty());
}

TEST_F(Init, TheStartsWritesAreTheSystemsAndALongDeletedFilmsFolderGoes) {
  std::string film_dir;
  {
    quorvella_core::runtime::Runtime rt(1, 8);
    auto built = state::init(rt, folders, trash, {});
    ASSERT_TRUE(built) << built.error();
    const api::Core& core = built.value().core;
    auto film = sync::as_origin(sync::you, [&] { return api::create_project(core, "Old film"); });
    ASSERT_TRUE(film);
    film_dir = film.value().dir;
    ASSERT_TRUE(core.db.conn()->execute("UPDATE projects SET deleted_at = '2000-01-01T00:00:00.000Z'"));
    ASSERT_TRUE(core.db.conn()->execute("DELETE FROM sync_outbox"));
  }
  quorvella_core::runtime::Runtime rt(1, 8);
  auto built = state::init(rt, folders, trash, {});
  ASSERT_TRUE(built) << built.error();
  const auto& db = built.value().core.db;
  EXPECT_EQ(db.read()->query_value<std::int64_t>("SELECT count(*) FROM projects").value(), 0);
  EXPECT_EQ(trashed, std::vector<fs::path>{fs::canonical(film_dir)});
  const auto origins = db.read()->query_value<std::string>(
      "SELECT coalesce(group_concat(DISTINCT origin), '') FROM sync_outbox");
  ASSERT_TRUE(origins);
  EXPECT_EQ(origins.value(), "system");
}

TEST_F(Init, TheRegistrysFolderIsOpened) {
  quorvella_core::account::folders::Registry r;
  r.active["staging"] = "ada@example.com";
  r.folders["ada@example.com"] = "accounts/ab12";
  ASSERT_TRUE(r.save(dir / "data"));
  const state::Folders chosen = state::folders(dir / "data", dir / "home", "staging");
  EXPECT_EQ(chosen.data, dir / "data" / "accounts" / "ab12");
  EXPECT_EQ(chosen.films, dir / "home" / "Quorvella" / "Accounts" / "ab12" / "Projects");
  EXPECT_EQ(chosen.name, "accounts/ab12");
  {
    quorvella_core::runtime::Runtime rt(1, 4);
    auto built = state::init(rt, chosen, trash, {});
    ASSERT_TRUE(built) << built.error();
  }
  EXPECT_TRUE(fs::is_regular_file(chosen.data / "quorvella.db"));
  EXPECT_TRUE(fs::is_directory(chosen.films));
  EXPECT_FALSE(fs::exists(dir / "data" / "quorvella.db"));

  // No registry, or an active account whose folder it lost: the top folder.
  EXPECT_EQ(folders.data, dir / "data");
  EXPECT_EQ(folders.films, dir / "home" / "Quorvella" / "Projects");
  EXPECT_EQ(folders.name, "");
  r.folders.clear();
  ASSERT_TRUE(r.save(dir / "data"));
  EXPECT_EQ(state::folders(dir / "data", dir / "home", "staging").data, dir / "data");
}

TEST_F(Init, TheAssistantRunsOnTheDataFolderAndTheExitHookEndsItsHost) {
  quorvella_core::runtime::Runtime rt(2, 8);
  std::weak_ptr<art::AssistantRuntime> held;
  {
    auto built = state::init(rt, folders, trash, {});
    ASSERT_TRUE(built) << built.error();
    const api::Core& core = built.value().core;
    auto ar = std::dynamic_pointer_cast<art::AssistantRuntime>(core.assistant);
    ASSERT_NE(ar, nullptr);
    held = ar;
    EXPECT_EQ(ar->config().sessions_root, folders.data / "agent");
    EXPECT_EQ(fs::status(folders.data / "agent").permissions() & fs::perms::all, fs::perms::owner_all);
    // No keyring answers here: each provider's entry was refused, until the page saves its key.
    for (std::string_view provider : state::providers) {
      EXPECT_TRUE(ar->keychain_refused(provider)) << provider;
      EXPECT_FALSE(ar->has_api_key(provider)) << provider;
    }
    core.assistant->set_api_key("anthropic", quorvella_base::Secret("sk-saved-by-the-page"));
    EXPECT_FALSE(ar->keychain_refused("anthropic"));
    EXPECT_TRUE(ar->has_api_key("anthropic"));
    EXPECT_TRUE(ar->keychain_refused("openai"));
    // The film tools reach the same runtime.
    ASSERT_NE(built.value().film->core(), nullptr);
    built.value().film->core()->assistant->set_api_key("google", quorvella_base::Secret("sk-google"));
    EXPECT_TRUE(ar->has_api_key("google"));

    // The host is the one beside the program; the exit hook ends it without waiting for it.
    auto started = rt.wait(ar->host().process());
    ASSERT_TRUE(started && *started) << (started ? started->error().to_string() : "the run-time stopped");
    const auto pid = static_cast<pid_t>(started->value()->pid());
    started.reset();
    ASSERT_TRUE(running(pid));
    quorvella_test::FakeShell shell;
    quorvella_app::stop_assistant(shell);  // no core yet: nothing to stop
    EXPECT_TRUE(running(pid));
    shell.state().manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{
        std::make_shared<quorvella_core::hub::Hub>(core.hub), std::make_shared<const api::Core>(core), nullptr}));
    quorvella_app::stop_assistant(shell);
    EXPECT_TRUE(within(10s, [&] { return !running(pid); }));
  }
  // Nothing the engines hold keeps the runtime once they go.
  EXPECT_TRUE(held.expired());
}

}  // namespace
