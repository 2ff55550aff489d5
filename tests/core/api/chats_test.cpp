// The chat operations on a real core whose assistant is the real runtime over the scripted fake
// host: whose chats are listed, made and read, a card carried into a development chat, the
// model choice and options, and the runtime's refusals as the page reads them.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/api/chats.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/film/film.hpp"
#include "core/repo/chats.hpp"
#include "core/sync/scope.hpp"
#include "tests/core/api/fixture.hpp"
#include "tests/core/api/hosted_assistant.hpp"
#include "tests/core/assistant/host_fixture.hpp"

namespace {

namespace api = quorvella_core::api;
namespace art = quorvella_core::assistant::runtime;
namespace chats = quorvella_core::repo::chats;
namespace bj = boost::json;
namespace sync = quorvella_core::sync;
using quorvella_test::said;

// Drives the chat operations through a core and checks each call by its answer text, the rows it
// leaves and the events it sends. ChatOps supplies a film, direct writes to the chat tables and a
// scripted host, whose received commands are read back with asked. The assistant is started with
// its script before the first operation, and awaited operations go through wait so that they run
// under sync::you. Reading events() also empties them, so a step whose announcements matter is
// preceded by a drain. The rule below answers the models command with one provider holding one
// model, claude-x.
const std::string listed = "models reply [{\"provider\":\"anthropic\",\"models\":[{\"id\":\"claude-x\"}]}]\n";

class ChatOps : public quorvella_test::Facade {
 protected:
  ChatOps() : f(film()) {}

  // Returns the started runtime itself, because the tests of the model choice open a session on it
  // and later ask it whether that session is still there.
  art::AssistantRuntime& assistant_with(const std::string& rules) { return host.start(core, rt, rules); }
  std::vector<bj::object> asked(const std::string& kind) const { return host.asked(kind); }

  // An awaited operation run as a command runs it, under "you".
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    // The task is a parameter, not a capture, so it is moved into the coroutine's frame and lives
    // there until the await ends. Wrapping its answer in an optional puts a second layer inside
    // the one rt.wait returns.
    auto held = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    auto got = rt.wait(sync::scope(sync::you, held(std::move(task))));
    // Either layer being empty means that no answer came, so both are checked before the double
    // dereference.
    if (!got || !*got) throw std::runtime_error("the run-time stopped");
    return std::move(**got);
  }

  // Writes through the repo instead of api::create_chat, so a test can set up a chat without the
  // operation it is about to check. Failure throws because gtest's ASSERT macros only work in
  // functions that return void.
  std::string chat(const std::string& project, const std::string& kind = "chat") {
    auto c = chats::create_chat(db(), project, kind);
    if (!c) throw std::runtime_error(c.error().to_string());
    return c.value().id;
  }
  // The content is the message body as JSON text and has to parse. The returned message id is what
  // the card test hands to continue_in_development.
  std::string add(const std::string& in, const std::string& role, const std::string& content) {
    auto id = chats::add_message(db(), in, role, quorvella_base::json::parse_strict(content).value());
    if (!id) throw std::runtime_error(id.error().to_string());
    return id.value();
  }
  // A chat of someone else signed in on this computer.
  std::string others_chat(const std::string& project) {
    // The chat belongs to whoever is signed in while it is made, so the sign-in comes first.
    // Deleting user_id afterwards puts the test back to signed out; left in place, later calls
    // would run as usr_other and the chat would be their own.
    sign_in("usr_other");
    std::string id = chat(project);
    sql("DELETE FROM settings WHERE key = 'user_id'");
    return id;
  }
  // The count comes back as text, which is why the tests compare it with "0" and "1".
  std::string chats_of(const std::string& project) const {
    return q("SELECT count(*) FROM conversations WHERE project_id = '" + project + "'");
  }

  quorvella_test::Film f;
  quorvella_test::HostedAssistant host{dir.path()};
};

// One film is seen first as a viewer, then as an editor, and its seeded chat serves both the
// reading and the naming at the end. The scripted oneoff text is the title that naming should
// store.
TEST_F(ChatOps, WhoseChatsAreListedMadeAndRead) {
  assistant_with("oneoff reply {\"text\":\"Harbour at night\"}\n");
  const std::string mine = chat(f.id);
  add(mine, "user", R"({"text":"the harbour at night"})");
  add(mine, "assistant", R"({"text":"Here is a plan."})");
  (void)events();

  // A viewer gets their chats as they are: nothing named, nothing made.
  share(f.id, "viewer");
  auto seen = api::list_chats(core, f.id);
  ASSERT_TRUE(seen) << seen.error().text;
  ASSERT_EQ(seen.value().size(), 1u);
  EXPECT_EQ(seen.value()[0].id, mine);
  const auto empty_film = film("Empty");
  share(empty_film.id, "viewer");
  ASSERT_TRUE(api::list_chats(core, empty_film.id));
  EXPECT_TRUE(api::list_chats(core, empty_film.id).value().empty());
  EXPECT_EQ(chats_of(empty_film.id), "0");

  // A member without chats gets one, and the same one again.
  share(f.id, "editor");
  // The first film becomes an editor's here too but is not listed until the end. Its chat has an
  // answer, so listing it now would ask the host for a title and break the check below that no
  // oneoff was sent.
  share(empty_film.id, "editor");
  auto first = api::list_chats(core, empty_film.id);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first.value().size(), 1u);
  EXPECT_EQ(first.value()[0].kind, "chat");
  EXPECT_EQ(first.value()[0].title, "");
  EXPECT_EQ(api::list_chats(core, empty_film.id).value()[0].id, first.value()[0].id);
  EXPECT_EQ(chats_of(empty_film.id), "1");
  EXPECT_TRUE(asked("oneoff").empty());
  (void)events();

  // Kinds and Development access; a film only here without its Brief has none.
  const auto local = film("Local");
  // The last field is the whole answer text, with "ok" for success, so a refusal given for the
  // wrong reason fails as well.
  struct Case {
    std::string project;
    std::string kind;
    std::string said;
  };
  // The first row's film has no Development access, yet the answer is about the kind: the spelling
  // is matched exactly and the kind is judged before access. The second row corrects only the
  // spelling and so reaches the access rule. The film of the third row has been an editor's since
  // the step above.
  const Case cases[] = {
      {local.id, "Development", "A chat is a chat or a development chat"},
      {local.id, "development", "Only people with Development access start development chats"},
      {f.id, "development", "ok"},
      {local.id, "chat", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " in " + c.project);
    // Counted before the call, so a refusal is checked as no change and does not depend on what
    // earlier rows added to the same film.
    const std::string before = chats_of(c.project);
    auto made = api::create_chat(core, c.project, c.kind);
    EXPECT_EQ(said(made), c.said);
    if (made) {
      EXPECT_EQ(made.value().kind, c.kind);
      EXPECT_EQ(events(), std::vector<std::string>{"chats_changed " + c.project});
    } else {
      EXPECT_EQ(chats_of(c.project), before);
      EXPECT_TRUE(events().empty());
    }
  }

  // Another person's chat is not there for this one.
  const std::string theirs = others_chat(f.id);
  add(theirs, "user", R"({"text":"theirs"})");
  // This chat lies in a film the person may edit, so it is the chat's user that hides it, not the
  // film.
  EXPECT_EQ(said(api::messages(core, theirs)), "That chat no longer exists");
  EXPECT_EQ(said(api::chat_work(core, theirs)), "That chat no longer exists");
  EXPECT_EQ(said(api::rename_chat(core, f.id, theirs, "Mine now")), "That chat no longer exists");
  // Here the chat is the person's own but the film id is not the chat's. The two have to agree,
  // and that refusal has its own text.
  EXPECT_EQ(said(api::rename_chat(core, local.id, mine, "Elsewhere")), "That chat belongs to another project");
  auto read = api::messages(core, mine);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read.value().size(), 2u);
  const api::Message& answer = read.value()[1];
  // Comparing the written text pins the field names and their order, and shows that nothing else
  // is sent to the page. The id and time are made at run time, so they are taken from the answer;
  // the doubled braces are fmt's escape for single ones.
  EXPECT_EQ(quorvella_base::json::write(api::to_json(answer)),
            fmt::format(R"({{"id":"{}","role":"assistant","body":{{"text":"Here is a plan."}},"created_at":"{}"}})",
                        answer.id, answer.created_at));

  // A member's unnamed chat with an answer is named in the background.
  ASSERT_TRUE(api::list_chats(core, f.id));
  // The listing returns before the title is stored, hence the polling. By now the film also holds
  // an empty development chat and the other person's chat, so a single oneoff request shows that
  // neither of those was named.
  EXPECT_TRUE(quorvella_test::eventually(
      [&] { return q("SELECT title FROM conversations WHERE id = '" + mine + "'") == "Harbour at night"; }));
  EXPECT_EQ(asked("oneoff").size(), 1u);
}

TEST_F(ChatOps, ACardCarriedIntoADevelopmentChat) {
  assistant_with("");
  const std::string from = chat(f.id);
  ASSERT_TRUE(chats::rename_chat(db(), from, "Harbour"));
  // The title given above, the tool and the request all come back later in the screen note, so
  // changing one here changes the text expected there.
  const std::string card = add(from, "card", R"({"kind":"library_request","tool":"create_folder","request":{"name":"Quay","kind":"location"}})");

  // Without Development access nothing is made.
  EXPECT_EQ(said(wait(api::continue_in_development(core, f.id, card))), "Only people with Development access change the library");
  EXPECT_EQ(chats_of(f.id), "1");

  // Being an editor gives the access that was lacking above. The drain after it makes heard[0] the
  // first event of the move itself.
  share(f.id, "editor");
  (void)events();
  auto moved = wait(api::continue_in_development(core, f.id, card));
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(moved.value().kind, "development");
  // The old card keeps a pointer to its new place: its stored body gains moved_to with the id of
  // the development chat.
  EXPECT_EQ(q("SELECT json_extract(blocks_json, '$.moved_to') FROM messages WHERE id = '" + card + "'"), moved.value().id);
  const auto heard = events();
  // Only a lower bound, because the turn that is sent may announce more behind these two. The
  // order of the first two is fixed.
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard[0], "message_added " + f.id);
  EXPECT_EQ(heard[1], "chats_changed " + f.id);

  // The summary's stand-in as the text, the request as the screen note.
  const auto sent = asked("execute");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("chatId").as_string(), moved.value().id);
  // The request is written with sorted keys: it was stored as name then kind, and the note has
  // kind first.
  EXPECT_EQ(sent[0].at("turnContext").at("screen").as_string(),
            "[Asked in the chat \"Harbour\": create_folder with {\"kind\":\"location\",\"name\":\"Quay\"}]");
  EXPECT_EQ(q("SELECT json_extract(blocks_json, '$.text') FROM messages WHERE conversation_id = '" + moved.value().id + "' AND role = 'user'"),
            "Make the library change");

  // A card of another film's chat stays where it is.
  const auto other = film("Other");
  // Shared as editor so that the access rule passes and the refusal can only come from the card's
  // film.
  share(other.id, "editor");
  EXPECT_EQ(said(wait(api::continue_in_development(core, other.id, card))), "That chat belongs to another project");
  EXPECT_EQ(chats_of(other.id), "0");
}

TEST_F(ChatOps, ChoosingAModel) {
  auto& a = assistant_with(listed);
  const std::string c = chat(f.id);

  // An unlisted model writes nothing.
  EXPECT_EQ(said(wait(api::select_assistant_model(core, c, "anthropic", "claude-nope"))), "Choose a model from the assistant list");
  EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'agent_default_%'"), "0");
  EXPECT_TRUE(events().empty());

  // An idle session is disposed before the chat's model is stored; both defaults change.
  auto opening = [](art::AssistantRuntime r, std::string id) -> boost::asio::awaitable<quorvella_core::Result<std::shared_ptr<art::Session>>> {
    co_return co_await r.session(std::move(id));
  };
  auto session = wait(opening(a, c));
  ASSERT_TRUE(session) << session.error().to_string();
  // Copied now, since the choice below disposes of the session and the host must be told this same
  // lease.
  const std::string lease = session.value()->lease;
  (void)events();
  EXPECT_EQ(said(wait(api::select_assistant_model(core, c, "anthropic", "claude-x"))), "ok");
  const auto disposed = asked("dispose");
  ASSERT_EQ(disposed.size(), 1u);
  EXPECT_EQ(disposed[0].at("chatId").as_string(), c);
  EXPECT_EQ(disposed[0].at("lease").as_string(), lease);
  EXPECT_FALSE(a.session_of(c));
  EXPECT_EQ(q("SELECT model_id FROM agent_chat_state WHERE chat_id = '" + c + "'"), "claude-x");
  // Sorting by key inside the subquery gives the joined text a fixed order, model before provider.
  EXPECT_EQ(q("SELECT group_concat(key || '=' || value) FROM (SELECT key, value FROM settings WHERE key LIKE 'agent_default_%' ORDER BY key)"),
            "agent_default_model=claude-x,agent_default_provider=anthropic");
  EXPECT_EQ(events(), std::vector<std::string>{"settings_changed"});
}

TEST_F(ChatOps, AFailedDisposeStoresNothing) {
  // The host refuses the dispose, here with ok set to false. Since disposing comes before storing,
  // the choice stops there: the session stays open, and neither the chat's model nor the two
  // defaults are written.
  auto& a = assistant_with(listed + "dispose raw {\"error\":\"busy\",\"ok\":false,\"replyTo\":\"{id}\"}\n");
  const std::string c = chat(f.id);
  auto opening = [](art::AssistantRuntime r, std::string id) -> boost::asio::awaitable<quorvella_core::Result<std::shared_ptr<art::Session>>> {
    co_return co_await r.session(std::move(id));
  };
  ASSERT_TRUE(wait(opening(a, c)));
  EXPECT_NE(said(wait(api::select_assistant_model(core, c, "anthropic", "claude-x"))), "ok");
  EXPECT_TRUE(a.session_of(c));
  EXPECT_EQ(q("SELECT count(*) FROM agent_chat_state WHERE model_id = 'claude-x'"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM settings WHERE key LIKE 'agent_default_%'"), "0");
}

TEST_F(ChatOps, FreshModelOptions) {
  assistant_with(listed);
  // Without a chat the answer comes from the defaults. The default model expected below is not in
  // the host's list, so the list does not decide it.
  auto options = wait(api::assistant_models(core, std::nullopt));
  ASSERT_TRUE(options) << options.error().text;
  const bj::object& o = options.value();
  EXPECT_EQ(o.at("provider").as_string(), "anthropic");
  EXPECT_EQ(o.at("modelId").as_string(), "claude-fable-5-1");
  EXPECT_TRUE(o.at("hasKey").as_bool());
  EXPECT_FALSE(o.at("keychainRefused").as_bool());
  EXPECT_EQ(o.at("models"), bj::parse(R"([{"provider":"anthropic","models":[{"id":"claude-x"}]}])"));
  // Written with sorted keys, so the comparison does not depend on the order in which they were
  // filled in.
  EXPECT_EQ(quorvella_base::json::sorted(o.at("keys")), R"({"anthropic":true,"google":false,"openai":false,"openrouter":false})");
  EXPECT_EQ(quorvella_base::json::sorted(o.at("usage")), R"({"budgetUsd":0.0,"rows":[],"usedUsd":0.0})");

  // A chat's own choice, once made, is what it answers.
  const std::string c = chat(f.id);
  ASSERT_EQ(said(wait(api::select_assistant_model(core, c, "anthropic", "claude-x"))), "ok");
  // The choice also set both defaults to claude-x. With those rows gone, the same answer can only
  // come from the chat's own row.
  sql("DELETE FROM settings WHERE key LIKE 'agent_default_%'");
  EXPECT_EQ(wait(api::assistant_models(core, c)).value().at("modelId").as_string(), "claude-x");
  EXPECT_EQ(said(wait(api::assistant_models(core, others_chat(f.id)))), "That chat no longer exists");
}

TEST_F(ChatOps, TheRuntimesRefusalsPassUnchanged) {
  assistant_with("");
  const std::string fresh = chat(f.id);
  const std::string theirs = others_chat(f.id);
  const auto viewed = film("Viewed");
  // This chat is the person's own, so only the viewer role on its film can refuse the sends and
  // the retry.
  const std::string viewed_chat = chat(viewed.id);
  share(viewed.id, "viewer");
  auto send = [&](const std::string& id, const std::string& text) {
    return said(wait(api::send_message(core, id, text, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, std::nullopt)));
  };
  EXPECT_EQ(said(wait(api::interrupt(core, fresh))), "no assistant running");
  EXPECT_EQ(said(wait(api::retry_turn(core, fresh))), "Nothing to retry");
  // Text of nothing but spaces counts as empty.
  EXPECT_EQ(send(fresh, "   "), "empty message");
  EXPECT_EQ(send(theirs, "hello"), "That chat no longer exists");
  EXPECT_EQ(send(viewed_chat, "hello"), "You can view this film");
  EXPECT_EQ(said(wait(api::retry_turn(core, viewed_chat))), "You can view this film");
  // The refusals above were all given before the host was asked to run a turn.
  EXPECT_TRUE(asked("execute").empty());

  // A sent turn runs until the host ends it; meanwhile the chat is busy and a second send waits.
  EXPECT_EQ(send(fresh, "hello"), "ok");
  EXPECT_EQ(api::assistant_busy(core).value(), std::vector<std::string>{fresh});
  EXPECT_EQ(send(fresh, "again"), "The assistant is answering. Press Stop to interrupt.");
  EXPECT_EQ(said(wait(api::interrupt(core, fresh))), "ok");
  // The chat may still be counted as busy when interrupt answers, so the end is waited for.
  EXPECT_TRUE(quorvella_test::eventually([&] { return api::assistant_busy(core).value().empty(); }));
}

}  // namespace
