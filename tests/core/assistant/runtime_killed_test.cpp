// The program killed mid-turn: this test binary run again as a child sends a turn and is
// SIGKILLed while it streams; the next start repairs the turn and the next open recovers it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include <boost/json.hpp>

#include "core/film/film.hpp"
#include "core/open/open.hpp"
#include "core/runs/runner.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/assistant/send_fixture.hpp"
#include "tests/support/paths.hpp"

extern char** environ;

namespace {

using quorvella_test::eventually;
using quorvella_test::Sends;
namespace art = quorvella_core::assistant::runtime;
namespace sync = quorvella_core::sync;
using namespace std::chrono_literals;

// The child's part, run only when the parent names its database and chat.
TEST(KilledProgram, SendsATurnAndWaitsToBeKilled) {
  const char* file = std::getenv("QUORVELLA_KILLED_DB");
  const char* chat = std::getenv("QUORVELLA_KILLED_CHAT");
  if (!file || !chat) GTEST_SKIP() << "run by Killed.TheProgramMidTurn";
  auto db = quorvella_core::open::open_account(file);
  ASSERT_TRUE(db);
  quorvella_core::runtime::Runtime rt(2);
  quorvella_core::hub::Hub hub;
  auto film = std::make_shared<quorvella_core::film::Film>(
      db.value(), quorvella_core::runs::Runner(db.value(), quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()),
      hub);
  art::Config config;
  config.host_path = quorvella_test::paths::fake_host;
  config.sessions_root = std::filesystem::path(file).parent_path() / "agent";
  art::AssistantRuntime ar(db.value(), hub, film, config, rt);
  ar.set_api_key("anthropic", quorvella_base::Secret("sk-test"));
  auto held = [](art::AssistantRuntime a, std::string c) -> boost::asio::awaitable<std::optional<quorvella_core::Result<void>>> {
    co_return co_await a.send(std::move(c), Sends::says("go"));
  };
  auto sent = rt.wait(sync::scope(sync::you, held(ar, chat)));
  ASSERT_TRUE(sent && *sent && **sent);
  std::this_thread::sleep_for(60s);  // the parent kills it long before
}

class Killed : public Sends {};

TEST_F(Killed, TheProgramMidTurn) {
  queue("k1", "n1");
  // A session file that stays, so the next open resumes it rather than resetting the memory.
  const auto session = dir / "session-1";
  std::ofstream(session) << "session";
  ready();
  script(opens(session.string()) + anchors(session.string()));  // read by each host at its start
  const std::string file = (dir / "quorvella.db").string();
  // Everything the child needs is made before the fork: it only calls execve.
  std::vector<std::string> env{"QUORVELLA_KILLED_DB=" + file, "QUORVELLA_KILLED_CHAT=" + chat};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KilledProgram.SendsATurnAndWaitsToBeKilled";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  const bool running = eventually([&] { return q("SELECT COALESCE(MAX(state), '-') FROM agent_turn_journal") == "running"; }, 30s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(running);
  EXPECT_TRUE(WIFSIGNALED(status));
  const std::string turn = last_turn_id();
  EXPECT_EQ(pending(), "-");  // delivered to the killed turn

  // The next start: the turn is crashed and noticed.
  page();
  ASSERT_TRUE(ar->reconcile_startup());
  EXPECT_EQ(journal(turn), "crashed");
  EXPECT_EQ(q("SELECT json_extract(blocks_json, '$.detail') FROM messages WHERE role = 'notice'"),
            "The app closed during this turn. Check any completed actions before Retry.");
  EXPECT_EQ(q("SELECT ref_id FROM events WHERE kind = 'agent_recovered'"), turn);
  EXPECT_EQ(types(page()), (std::vector<std::string>{"message_added"}));

  // The next message: "open" asks the host to recover from the turn's anchor, and the notes the
  // killed turn had taken are handed over again.
  ASSERT_EQ(quorvella_test::answered(send(says("again"))), "");
  const auto opened = asked("open").back();
  ASSERT_TRUE(opened.contains("recoverAnchor")) << boost::json::serialize(opened);
  EXPECT_EQ(opened.at("recoverAnchor"), "a1");
  EXPECT_EQ(context().at("notes"), (boost::json::array{"n1"}));
}

}  // namespace
