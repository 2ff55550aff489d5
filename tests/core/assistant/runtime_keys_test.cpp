// The runtime's keys, budget, idleness and the page's video asks.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/time.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/settings.hpp"
#include "tests/core/assistant/runtime_fixture.hpp"

namespace {

using quorvella_base::Secret;
using quorvella_test::RuntimeTest;
namespace art = quorvella_core::assistant::runtime;
namespace qjson = quorvella_base::json;

std::string key_said(const quorvella_core::Result<Secret>& r) {
  return r ? "key [" + std::string(r.value().reveal()) + "]" : quorvella_test::refusal(r.error());
}

// The start replaces the default folder, but made first it once threw and failed the start.
TEST(RuntimeConfig, TheDefaultsHoldWhenTmpdirNamesNoFolder) {
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> kept = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", "/nonexistent/quorvella-tmp", 1);
  std::optional<art::Config> made;
  EXPECT_NO_THROW(made = art::Config::defaults());
  if (kept) {
    ::setenv("TMPDIR", kept->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made);
  EXPECT_EQ(made->sessions_root, std::filesystem::path("/tmp/quorvella-agent-sessions"));
}

TEST_F(RuntimeTest, KeysBudgetIdlenessAndVideoAsks) {
  auto& a = runtime();
  a.set_api_key("anthropic", std::nullopt);

  // Spaces only remove the key; spaces around one are kept.
  a.set_api_key("openai", Secret("   "));
  EXPECT_FALSE(a.has_api_key("openai"));
  EXPECT_EQ(key_said(a.key_for("openai", "gpt-5")),
            "No OpenAI API key for gpt-5. Open Settings → Assistant, add an OpenAI key, then try again.");
  a.set_api_key("openai", Secret(" sk-1 "));
  EXPECT_EQ(key_said(a.key_for("openai", "gpt-5")), "key [ sk-1 ]");

  // A refused provider keeps the keyring sentence even with a key; a save clears the refusal.
  a.set_keychain_refused("openai");
  EXPECT_TRUE(a.has_api_key("openai"));
  EXPECT_EQ(key_said(a.key_for("openai", "gpt-5")),
            "The keyring didn't let Quorvella read the OpenAI API key. Allow access, then restart the app or save the key again.");
  a.set_api_key("openai", Secret("sk-2"));
  EXPECT_EQ(key_said(a.key_for("openai", "gpt-5")), "key [sk-2]");

  // The missing-key sentence by provider.
  for (const auto& [provider, sentence] : std::vector<std::pair<std::string, std::string>>{
           {"google", "No Gemini API key for m. Open Settings → Assistant, add a Gemini key, then try again."},
           {"openrouter", "No OpenRouter API key for m. Open Settings → Assistant, add an OpenRouter key, then try again."},
           {"acme", "No assistant API key for m. Open Settings → Assistant, add an assistant key, then try again."}}) {
    EXPECT_EQ(key_said(a.key_for(provider, "m")), sentence) << provider;
  }
  auto d = a.default_model();
  ASSERT_FALSE(d);
  EXPECT_EQ(quorvella_test::refusal(d.error()),
            "No Anthropic API key for claude-fable-5-1. Open Settings → Assistant, add an Anthropic key, then try again.");
  ASSERT_TRUE(quorvella_core::repo::settings::set_setting(db(), "agent_default_provider", "openai"));
  d = a.default_model();
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d.value().provider + " " + d.value().model + " " + std::string(d.value().key.reveal()),
            "openai claude-fable-5-1 sk-2");

  // The budget: 0 is no limit; 5 of 5 refuses.
  EXPECT_TRUE(a.check_api_budget());
  ASSERT_TRUE(quorvella_core::repo::agent::record_agent_usage(db(), "openai", "m", "chat", "t1", "m1", 1, 1, 5.0));
  EXPECT_TRUE(a.check_api_budget());
  sql("INSERT INTO user_settings (user_id, key, value) VALUES ('local', 'agent_api_budget_usd', '5')");
  auto refused = a.check_api_budget();
  ASSERT_FALSE(refused);
  EXPECT_EQ(quorvella_test::refusal(refused.error()),
            "The monthly assistant API estimate has reached $5.00. Open Settings → Assistant to increase its limit.");

  // Idleness: exactly the limit is not idle, a moment more is; a running turn never is.
  EXPECT_FALSE(a.is_streaming(chat));
  EXPECT_TRUE(a.streaming_chats().empty());
  a.set_api_key("anthropic", Secret("sk-test"));
  auto s = open(chat);
  advance(a.config().idle_limit);
  EXPECT_TRUE(a.reap_idle().empty());
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(a.reap_idle(), std::vector<std::string>{chat});
  s->busy = true;
  EXPECT_TRUE(a.reap_idle().empty());
  EXPECT_TRUE(a.is_streaming(chat));
  EXPECT_EQ(a.streaming_chats(), std::vector<std::string>{chat});
  s->busy = false;

  // A video ask as an array equals the object form; a fraction or no id is refused.
  auto parse = [](std::string_view text) { return qjson::decode<art::VideoAsk>(qjson::parse_strict(text).value()); };
  auto array = parse(R"(["v1", 12, null])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array.value(), (art::VideoAsk{"v1", 12, std::nullopt}));
  EXPECT_EQ(parse(R"({"video_id": "v1", "frame": 12, "other": 1})").value(), array.value());
  EXPECT_FALSE(parse(R"({"video_id": "v1", "frame": 1.5})"));
  // A negative frame or one past 32 bits is the context's to clamp, not a refusal.
  for (const std::int64_t frame : {std::int64_t{-3}, std::int64_t{8589934592}}) {
    auto wide = parse(fmt::format(R"(["v1", {}, null])", frame));
    ASSERT_TRUE(wide) << frame;
    EXPECT_EQ(wide.value(), (art::VideoAsk{"v1", frame, std::nullopt}));
  }
  auto no_id = parse(R"({"frame": 1})");
  ASSERT_FALSE(no_id);
  EXPECT_NE(no_id.error().to_string().find("video_id"), std::string::npos) << no_id.error().to_string();
}

}  // namespace
