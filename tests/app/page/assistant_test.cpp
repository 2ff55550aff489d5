// The assistant panel and Settings of the program's own page over the real program: the real
// assistant runtime runs the built agent host, whose provider is the fake one. A message sent in a
// new chat streams into the panel and ends as one answer under the turn's "Worked for …"; Stop
// ends a turn the provider holds; Settings saves a spending limit only when it is a number and
// keeps the assistant key in a real keyring. These run only inside tests/support/keyring-session.sh
// (ctest's "page_assistant").

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/state/keychain.hpp"
#include "base/secret.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/film/film.hpp"
#include "core/sync/scope.hpp"
#include "tests/app/page/fixture.hpp"
#include "tests/fakes/fake_provider.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/command.hpp"

namespace {

using namespace std::chrono_literals;
using quorvella_test::Page;
namespace art = quorvella_core::assistant::runtime;
namespace fakes = quorvella_test;

constexpr const char* key_entry = "assistant:anthropic";
constexpr const char* composer = "[data-assistant-composer] textarea[aria-label=Message]";

// The chat's title, asked of the provider after the first exchange.
fakes::ProviderAnswer titled(const std::string& title) {
  return fakes::anthropic::text({title}).only_when("You name chats");
}

// A string the page answered, without its quotes.
std::string text_of(const std::string& answer) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(answer, ec);
  return !ec && v.is_string() ? std::string(v.as_string()) : answer;
}

class AssistantPage : public quorvella_test::ProgramPage {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("QUORVELLA_KEYRING");
    if (mode == nullptr || std::string(mode) != "service") GTEST_SKIP() << "runs inside keyring-session.sh";
    kept = std::make_shared<quorvella_app::state::KeychainSecrets>();
    (void)kept->remove(key_entry);
    // The host is started by the runtime and inherits the provider's address.
    ::setenv("QUORVELLA_AGENT_BASE_ANTHROPIC", provider.base().c_str(), 1);
    ProgramPage::SetUp();
    ASSERT_EQ(signed_in_ahead(), "ok");
    const quorvella_test::Got made = call("create_project", boost::json::object{{"name", "Lighthouse"}});
    ASSERT_TRUE(made.ok) << made.text;
    film = std::string(made.value().at("id").as_string());

    // As the composition root makes it, its host found beside the program (here app_tests).
    art::Config config = art::Config::defaults();
    config.sessions_root = account_root.path() / "agent";
    config.hello_timeout = 30s;
    tools = std::make_shared<quorvella_core::film::Film>(core.db, core.runner, core.hub);
    runtime = std::make_shared<art::AssistantRuntime>(core.db, core.hub, tools, config, rt);
    ASSERT_TRUE(runtime->reconcile_startup());
    runtime->start_background(core.runner);
    core.assistant = runtime;
  }
  void TearDown() override {
    if (runtime) {
      auto ended = [](art::AssistantRuntime r) -> boost::asio::awaitable<bool> {
        co_await r.host().terminate();
        co_return true;
      };
      (void)rt.wait(ended(*runtime));
    }
    if (server) (void)kept->remove(key_entry);
    ::unsetenv("QUORVELLA_AGENT_BASE_ANTHROPIC");
  }

  // From home into the film, its assistant panel showing a chat.
  void open_film(Page& page) {
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector(".card[data-id='{}']"))js", film), 30))
        << page.eval("return document.body.innerText.slice(0, 1000);");
    ASSERT_TRUE(page.click(fmt::format(".card[data-id='{}']", film)));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}"))js", composer), 30))
        << page.eval(R"js(return document.querySelector("[data-assistant]")?.innerText ?? "no panel";)js");
  }

  // "New chat" from the panel's button, then `text` sent from its composer.
  void send_in_new_chat(Page& page, const std::string& text) {
    ASSERT_TRUE(page.click("[data-assistant] button[aria-label='New chat']"));
    ASSERT_TRUE(page.until(fmt::format(R"js(document.activeElement === document.querySelector("{}"))js", composer)))
        << page.eval(R"js(return [document.activeElement?.outerHTML.slice(0, 200), document.querySelector("[data-assistant]")?.innerText,
                                   document.querySelector(".toast")?.textContent];)js")
        << q("SELECT count(*) FROM conversations");
    // The film's one chat is new and empty: it is the one written in, and no other is made.
    EXPECT_EQ(q(fmt::format("SELECT count(*) FROM conversations WHERE project_id = '{}'", film)), "1");
    ASSERT_TRUE(page.type(composer, text));
    ASSERT_TRUE(page.until(R"js(!document.querySelector("[data-send]")?.disabled)js"));
    ASSERT_TRUE(page.click("[data-send]"));
  }

  std::string open_chat(Page& page) {
    return text_of(page.eval(R"js(return document.querySelector("[data-assistant-composer]") &&
      [...document.querySelectorAll("[data-chat-title] span")].map((e) => e.textContent).join();)js"));
  }

  // The settings the page's command reads, as the core holds them.
  std::string setting(const std::string& key) {
    const quorvella_test::Got got = call("get_settings");
    if (!got.ok) return "error: " + got.text;
    const boost::json::value v = got.value();
    const auto* found = v.is_object() ? v.as_object().if_contains(key) : nullptr;
    return found && found->is_string() ? std::string(found->as_string()) : "none";
  }

  // Opens Settings from the account menu, as a person does.
  void open_settings(Page& page) {
    ASSERT_TRUE(page.until(R"js(document.querySelector("button.account"))js"));
    ASSERT_TRUE(page.click("button.account"));
    ASSERT_TRUE(page.until(R"js(document.querySelector("[role=menu]"))js"));
    ASSERT_EQ(page.eval(R"js(
      const item = [...document.querySelectorAll("[role=menu] [role=menuitem]")].find((e) => e.textContent.startsWith("Settings"));
      item?.click();
      return !!item;)js"),
              "true");
    ASSERT_TRUE(page.until(R"js(document.querySelector(".settings [data-section=limits] input"))js", 30))
        << page.eval(R"js(return document.querySelector(".settings")?.innerText ?? "no settings";)js");
  }

  fakes::FakeProvider provider;
  std::shared_ptr<quorvella_core::film::Film> tools;
  std::shared_ptr<art::AssistantRuntime> runtime;
  std::string film;
};

TEST_F(AssistantPage, AMessageInANewChatStreamsAndEndsAsOneAnswerUnderItsWork) {
  runtime->set_api_key("anthropic", quorvella_base::Secret("provider-test-key"));
  // A look at the scenes (the turn's step), then the answer in slow pieces.
  provider.script({titled("Lighthouse scenes"), fakes::anthropic::tool_use("toolu_01", "list_scenes", "{}"),
                   fakes::anthropic::text({"There is ", "one scene, ", "**S01**."}).slow(400ms)});
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    send_in_new_chat(page, "Which scenes are there?");
    if (HasFatalFailure()) return;

    // The answer streams in before it is a message.
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-live-turn] [data-streamed]")?.textContent.includes("There is") &&
                                !document.querySelector("[data-role=assistant]"))js",
                           60))
        << page.eval(R"js(return document.querySelector("[data-assistant]").innerText;)js");
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-stop]"))js"));

    // Done: one answer, its Markdown shown as such, under "Worked for …"; nothing still streaming.
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-role=assistant]") && !document.querySelector("[data-live-turn]"))js", 60))
        << page.eval(R"js(return document.querySelector("[data-assistant]").innerText;)js");
    EXPECT_TRUE(page.until(R"js(document.querySelector(".finished-turn summary")?.textContent.startsWith("Worked for "))js"))
        << page.eval(R"js(return document.querySelector("[data-assistant]").innerText;)js");
    EXPECT_EQ(page.eval(R"js(return [...document.querySelectorAll("[data-role=assistant] .assistant-text")].map((e) => e.innerHTML.trim());)js"),
              R"(["<p>There is one scene, <strong>S01</strong>.</p>"])");
    EXPECT_EQ(page.eval(R"js(return [...document.querySelectorAll("[data-role=user] .user-text")].map((e) => e.textContent);)js"),
              R"(["Which scenes are there?"])");
    EXPECT_EQ(page.eval(R"js(return document.querySelector("[data-streamed]")?.textContent ?? "";)js"), "\"\"");
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-send]") && !document.querySelector("[data-stop]"))js"));
    // The turn's step, finished.
    EXPECT_EQ(page.eval(R"js(return [...document.querySelectorAll(".finished-turn [data-step-state]")].map((e) => e.dataset.stepState);)js"),
              R"(["done"])");
    // The chat is named after its first exchange.
    EXPECT_TRUE(page.until(R"js([...document.querySelectorAll("[data-chat-title] span")].some((e) => e.textContent === "Lighthouse scenes"))js", 30))
        << open_chat(page);
    page.snapshot("program-assistant-turn");
  });
  // The core kept the exchange and the turn, and the provider was asked with the key.
  EXPECT_EQ(q(fmt::format("SELECT group_concat(role, ' ') FROM (SELECT m.role FROM messages m JOIN conversations c ON "
                          "c.id = m.conversation_id WHERE c.project_id = '{}' AND m.deleted_at IS NULL ORDER BY m.seq)",
                          film)),
            "user assistant");
  EXPECT_EQ(q("SELECT count(*) FROM chat_turns WHERE ended_at IS NOT NULL"), "1");
  ASSERT_FALSE(provider.requests().empty());
  EXPECT_EQ(provider.requests().front().header("x-api-key"), "provider-test-key");
}

TEST_F(AssistantPage, StopEndsATurnTheProviderHolds) {
  runtime->set_api_key("anthropic", quorvella_base::Secret("provider-test-key"));
  // The answer begins, then holds for a minute before its last piece.
  fakes::ProviderAnswer held = fakes::anthropic::text({"Reading ", "the whole film…"});
  for (auto& piece : held.pieces) {
    if (piece.bytes.find("the whole film") != std::string::npos) {
      piece.pause = 60s;
      break;
    }
  }
  provider.script({titled("Reading"), held, fakes::anthropic::text({"Still ", "here."})});
  start([&](Page& page) {
    open_film(page);
    if (HasFatalFailure()) return;
    send_in_new_chat(page, "Read everything");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(page.until(R"js(document.querySelector("[data-streamed]")?.textContent.includes("Reading") &&
                                document.querySelector("[data-stop]"))js",
                           60))
        << page.eval(R"js(return document.querySelector("[data-assistant]").innerText;)js");
    ASSERT_TRUE(page.click("[data-stop]"));
    // Ended long before the provider would have gone on: the composer sends again.
    EXPECT_TRUE(page.until(R"js(document.querySelector("[data-send]") && !document.querySelector("[data-stop]") &&
                                !document.querySelector("[data-live-turn] [data-indicator]"))js",
                           20))
        << page.eval(R"js(return document.querySelector("[data-assistant]").innerText;)js");
    EXPECT_TRUE(quorvella_test::spin_until([&] { return call("assistant_busy").text == "[]"; }, 20));
    // The stopped chat takes the next message, and its answer ends as any other.
    ASSERT_TRUE(page.type(composer, "And now?"));
    ASSERT_TRUE(page.until(R"js(!document.querySelector("[data-send]").disabled)js"));
    ASSERT_TRUE(page.click("[data-send]"));
    EXPECT_TRUE(page.until(R"js([...document.querySelectorAll("[data-role=assistant]")].some((e) => e.textContent.includes("Still here.")) &&
                                !document.querySelector("[data-live-turn]"))js",
                           60))
        << page.eval(R"js(return document.querySelector("[data-assistant]").innerText;)js");
  });
  EXPECT_TRUE(provider.wait_closed(0, 10s) || provider.wait_closed(1, 10s));
  EXPECT_EQ(q("SELECT count(*) FROM chat_turns WHERE ended_at IS NULL"), "0");
}

TEST_F(AssistantPage, SettingsSavesALimitOnlyWhenANumberAndKeepsTheKeyInTheKeyring) {
  start([&](Page& page) {
    open_settings(page);
    if (HasFatalFailure()) return;
    const std::string field = "[data-limit=auto_approve_cap_usd] input";
    auto shown = [&] { return text_of(page.eval(fmt::format(R"js(return document.querySelector("{}").value;)js", field))); };
    auto leave_with = [&](const std::string& text) {
      EXPECT_TRUE(page.type(field, text));
      EXPECT_TRUE(page.press("Enter"));
    };

    leave_with("2.5");
    EXPECT_TRUE(quorvella_test::spin_until([&] { return setting("auto_approve_cap_usd") == "2.5"; }, 10))
        << setting("auto_approve_cap_usd");
    for (const char* refused : {"abc", "1e999", ""}) {
      SCOPED_TRACE(refused);
      leave_with(refused);
      EXPECT_TRUE(page.until(fmt::format(R"js(document.querySelector("{}").value === "2.5")js", field))) << shown();
      EXPECT_EQ(setting("auto_approve_cap_usd"), "2.5");
    }

    // No key yet: the line asks for one; saved, it says where it is kept and the field is empty.
    const std::string status = R"js(return document.querySelector(".settings [data-key-status]")?.textContent ?? "";)js";
    ASSERT_TRUE(page.until(R"js(document.querySelector(".settings [data-key-status]"))js", 30));
    EXPECT_TRUE(text_of(page.eval(status)).starts_with("Add an Anthropic API key to use ")) << page.eval(status);
    const std::string key_field = R"(.settings input[aria-label="Anthropic API key"])";
    ASSERT_TRUE(page.type(key_field, "  provider-test-key "));
    ASSERT_TRUE(page.click(".settings [data-section=assistant] button", "Save key"));
    EXPECT_TRUE(page.until(R"js(document.querySelector(".settings [data-key-status]").textContent === "Anthropic API key saved in the keyring.")js"))
        << page.eval(status);
    EXPECT_EQ(page.eval(fmt::format(R"js(return document.querySelector('{}').value;)js", key_field)), "\"\"");
    page.snapshot("program-settings");
    auto saved = kept->get(key_entry);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.value(), std::optional<std::string>("provider-test-key"));
    EXPECT_TRUE(runtime->has_api_key("anthropic"));

    // Removed: gone from the keyring and the assistant, and the line asks for a key again.
    ASSERT_TRUE(page.click(".settings [data-section=assistant] button", "Remove"));
    EXPECT_TRUE(page.until(R"js(document.querySelector(".settings [data-key-status]").textContent.startsWith("Add an Anthropic API key"))js"))
        << page.eval(status);
    EXPECT_TRUE(page.until(R"js(![...document.querySelectorAll(".settings button")].some((b) => b.textContent === "Remove"))js"));
  });
  auto removed = kept->get(key_entry);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed.value().has_value());
  EXPECT_FALSE(runtime->has_api_key("anthropic"));
}

}  // namespace
