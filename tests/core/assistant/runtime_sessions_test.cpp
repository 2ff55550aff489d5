// A chat's model session: opened, reused, replaced, resumed, forked and recovered through the
// scripted fake host.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <boost/json.hpp>

#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/settings.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/assistant/runtime_fixture.hpp"

namespace {

using quorvella_test::RuntimeTest;
namespace agent = quorvella_core::repo::agent;
namespace sync = quorvella_core::sync;
namespace art = quorvella_core::assistant::runtime;
using boost::json::object;

class Sessions : public RuntimeTest {
 protected:
  std::string file(const std::string& name) {
    const auto p = dir / name;
    std::ofstream(p) << "session";
    return p.string();
  }
  std::vector<std::string> notices(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& m : said(id)) {
      if (m.starts_with("notice: ")) out.push_back(m.substr(8));
    }
    return out;
  }
};

TEST_F(Sessions, ReusedReplacedAndReopened) {
  const std::string s1 = file("s1");
  auto& a = runtime(opens(s1));
  auto first = open(chat);
  EXPECT_TRUE(first->first_turn.load());
  auto again = open(chat);
  EXPECT_EQ(first, again);
  ASSERT_EQ(asked("open").size(), 1u);
  EXPECT_TRUE(asked("open")[0].at("sessionFile").is_null());
  EXPECT_FALSE(asked("open")[0].contains("recoverAnchor"));
  EXPECT_EQ(asked("open")[0].at("apiKey").as_string(), "sk-test");
  EXPECT_TRUE(asked("open")[0].at("capabilities").at("video_models").is_array());
  EXPECT_EQ(asked("dispose").size(), 0u);
  EXPECT_EQ(q("SELECT session_file FROM agent_chat_state WHERE chat_id = '" + chat + "'"), s1);

  // A new key: the old lease is disposed, then a new one opened.
  a.set_api_key("anthropic", quorvella_base::Secret("sk-new"));
  auto replaced = open(chat);
  EXPECT_NE(replaced, first);
  ASSERT_EQ(asked("dispose").size(), 1u);
  EXPECT_EQ(asked("dispose")[0].at("lease").as_string(), first->lease);
  ASSERT_EQ(asked("open").size(), 2u);
  EXPECT_EQ(asked("open")[1].at("lease").as_string(), replaced->lease);
  EXPECT_NE(replaced->lease, first->lease);
  EXPECT_EQ(asked("open")[1].at("sessionFile").as_string(), s1);

  // A host restart: the old session ends through the exit path, the stored file is resumed.
  page();
  wait(a.host().terminate());
  auto reopened = open(chat);
  EXPECT_NE(reopened, replaced);
  EXPECT_GT(reopened->generation, replaced->generation);
  ASSERT_EQ(asked("open").size(), 3u);
  EXPECT_EQ(asked("open")[2].at("sessionFile").as_string(), s1);
  EXPECT_EQ(types(page()), (std::vector<std::string>{"assistant_state"}));  // "stopped"
  EXPECT_TRUE(notices(chat).empty());

  // The stored file deleted: the memory is reset (notice, event) before "open", which resumes nothing.
  std::filesystem::remove(s1);
  wait(a.host().terminate());
  open(chat);
  ASSERT_EQ(asked("open").size(), 4u);
  EXPECT_TRUE(asked("open")[3].at("sessionFile").is_null());
  ASSERT_EQ(notices(chat).size(), 1u);
  EXPECT_NE(notices(chat)[0].find("\"kind\":\"memory_reset\""), std::string::npos);
  EXPECT_EQ(q("SELECT count(*) FROM events WHERE kind = 'resume_failed'"), "1");

  // A string anchor: the session has history.
  script(opens(s1, "\"leaf-1\""));
  wait(a.host().terminate());  // a host reads its script when it starts
  const std::string other = new_chat();
  auto anchored = open(other);
  EXPECT_FALSE(anchored->first_turn.load());
  EXPECT_EQ(*anchored->leaf.locked(), "leaf-1");
}

TEST_F(Sessions, ResetsForkAndTheRetryWithoutResuming) {
  runtime(opens(file("s1")));
  // Assistant messages without a session file: reset; a chat without any: none.
  ASSERT_TRUE(quorvella_core::repo::chats::add_message(db(), chat, "assistant", object{{"text", "hello"}}));
  open(chat);
  EXPECT_EQ(notices(chat).size(), 1u);
  const std::string quiet = new_chat();
  open(quiet);
  EXPECT_TRUE(notices(quiet).empty());

  // A branched chat's first "open" forks from its parent; then the branch is gone.
  const std::string branched = new_chat();
  const std::string parent_file = file("parent");
  sql("INSERT INTO agent_chat_state (chat_id, branch_file, branch_anchor) VALUES ('" + branched + "', '" +
      parent_file + "', 'a7')");
  open(branched);
  const object fork = asked("open").back();
  EXPECT_TRUE(fork.at("sessionFile").is_null());
  EXPECT_EQ(boost::json::serialize(fork.at("fork")), R"({"anchor":"a7","sessionFile":")" + parent_file + R"("})");
  EXPECT_EQ(q("SELECT coalesce(branch_file, '-') FROM agent_chat_state WHERE chat_id = '" + branched + "'"), "-");

  // "session_unavailable" while resuming: one retry with nothing to resume, after a reset.
  script(R"(open raw {"ok":false,"replyTo":"{id}","code":"session_unavailable","error":"gone"})");
  wait(ar->host().terminate());
  const std::string resumed = new_chat();
  sql("INSERT INTO agent_chat_state (chat_id, session_file) VALUES ('" + resumed + "', '" + file("s9") + "')");
  const std::size_t before = asked("open").size();
  auto failed = try_open(resumed);
  ASSERT_FALSE(failed);
  EXPECT_EQ(quorvella_test::refusal(failed.error()), "agent session unavailable: gone");
  const auto opens_now = asked("open");
  ASSERT_EQ(opens_now.size(), before + 2);
  EXPECT_FALSE(opens_now[before].at("sessionFile").is_null());
  EXPECT_TRUE(opens_now[before + 1].at("sessionFile").is_null());
  EXPECT_TRUE(opens_now[before + 1].at("fork").is_null());
  EXPECT_EQ(opens_now[before + 1].at("lease"), opens_now[before].at("lease"));
  EXPECT_EQ(notices(resumed).size(), 1u);
  EXPECT_FALSE(ar->host().scope(resumed));
  EXPECT_FALSE(ar->session_of(resumed));
}

TEST_F(Sessions, CrashedTurnsAreReportedAndRecovered) {
  runtime(opens(file("s1")));
  // A turn journalled but never started, with a note it had taken and a pre-turn leaf.
  sync::as_origin(sync::assistant, [&] {
    ASSERT_TRUE(agent::enqueue_agent_note(db(), chat, "run:1", "run 1 finished"));
    auto notes = agent::pending_agent_notes(db(), chat).value();
    auto turn = agent::prepare_agent_turn(db(), chat, boost::json::value(object{{"text", "hi"}}), "", std::string("leaf-0"),
                                          notes, std::nullopt, std::nullopt);
    ASSERT_TRUE(turn) << turn.error().to_string();
    ASSERT_TRUE(agent::agent_turn_started(db(), turn.value().turn_id, notes));
    current_turn = turn.value().turn_id;
  });
  ASSERT_TRUE(agent::pending_agent_notes(db(), chat).value().empty());
  open(chat);
  const auto n = notices(chat);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0], R"({"class":"crashed","detail":"The assistant outcome was not saved. Check any film actions before continuing.","headline":"The assistant stopped unexpectedly","kind":"turn_error","retry":true})");
  EXPECT_EQ(q("SELECT ref_id FROM events WHERE kind = 'agent_recovered'"), current_turn);
  EXPECT_EQ(asked("open").back().at("recoverAnchor").as_string(), "leaf-0");
  EXPECT_EQ(agent::pending_agent_notes(db(), chat).value().size(), 1u);
  EXPECT_EQ(journal(current_turn), "crashed");
  EXPECT_NE(q("SELECT coalesce(recovered_at, '-') FROM agent_turn_journal WHERE turn_id = '" + current_turn + "'"), "-");
}

TEST_F(Sessions, ModelChoices) {
  auto& a = runtime(R"(models reply [{"provider":"anthropic","models":[{"id":"claude-x"}]}])");
  auto said_of = [](const quorvella_core::Result<void>& r) { return r ? std::string("ok") : quorvella_test::refusal(r.error()); };
  EXPECT_EQ(said_of(wait(a.select_model(chat, "anthropic", "nope"))), "Choose a model from the assistant list");
  EXPECT_EQ(said_of(wait(a.select_model(std::nullopt, "openai", "claude-x"))), "Choose a model from the assistant list");
  EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'agent_default_%'"), "0");
  EXPECT_EQ(said_of(wait(a.select_model(std::nullopt, "anthropic", "claude-x"))), "ok");
  EXPECT_EQ(q("SELECT value FROM settings WHERE key = 'agent_default_model'"), "claude-x");
  EXPECT_EQ(q("SELECT count(*) FROM agent_chat_state WHERE model_id = 'claude-x'"), "0");
  EXPECT_EQ(said_of(wait(a.select_model(chat, "anthropic", "claude-x"))), "ok");
  EXPECT_EQ(q("SELECT model_id FROM agent_chat_state WHERE chat_id = '" + chat + "'"), "claude-x");
}

TEST_F(Sessions, TheHostStoppingDuringTheOpening) {
  // The host answers "open" late, then ends; the test holds the writer from before the answer
  // until the end has been seen, so the opening stores its file only once the host is gone.
  runtime("open sleep 500\n" + opens(file("s1")) + "open exit 0\n");
  auto opening = [](art::AssistantRuntime a, std::string id)
      -> boost::asio::awaitable<std::optional<quorvella_core::Result<std::shared_ptr<art::Session>>>> {
    co_return co_await a.session(std::move(id));
  };
  auto later = quorvella_test::start(rt, sync::scope(sync::assistant, opening(*ar, chat)));
  ASSERT_TRUE(quorvella_test::eventually([&] { return !asked("open").empty(); }));
  {
    auto held = db().conn();
    ASSERT_TRUE(quorvella_test::eventually([&] { return !wait(ar->host().current_generation()); }));
  }
  auto r = later.get();
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ(quorvella_test::refusal((**r).error()), "The agent host stopped while opening this chat. Try again.");
  EXPECT_FALSE(ar->session_of(chat));
  EXPECT_FALSE(ar->host().scope(chat));
}

}  // namespace
