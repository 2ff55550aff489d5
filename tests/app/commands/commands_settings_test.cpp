// The settings page's commands through the dispatcher on a real core: the person's settings,
// who makes pictures (the local API server's routing routes, scripted where a peer's failure is
// the point) and the keys, kept in a map that refuses on demand.

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/state/keychain.hpp"
#include "base/json.hpp"
#include "core/account/secrets.hpp"
#include "core/runs/notes.hpp"
#include "gen/capabilities/catalogue.hpp"
#include "gen/capabilities/model_row_json.hpp"
#include "gen/fal/client.hpp"
#include "server/server.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/fakes/fake_fal.hpp"
#include "tests/fakes/service_engine.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace json = boost::json;
namespace commands = quorvella_app::commands;
namespace keychain = quorvella_app::state;
namespace outcome = quorvella_base::outcome;
using quorvella_server::Knob;

// The keyring as a map; each kind of call fails while its count is above 0.
class KeyMap final : public quorvella_core::account::Secrets {
 public:
  // A missing name is a success holding nothing, not a failure, and a read has no failing count:
  // the tests make only saves and removals fail.
  quorvella_base::Outcome<std::optional<std::string>, std::string> get(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::string(name));
    return outcome::success(it == values_.end() ? std::nullopt : std::optional(it->second));
  }
  quorvella_base::Outcome<void, std::string> set(std::string_view name, std::string_view value) const override {
    // Counted before the refusal is decided, so refused attempts count too. A total of 0 therefore
    // proves the keyring was never asked, which is stronger than finding no entry in it.
    ++sets;
    // `fetch_sub` answers the value before the subtraction. With a count of 1 the first call sees
    // 1 and fails, leaving 0; the second sees 0, goes on, and leaves -1, which the next line puts
    // back to 0.
    if (failing_sets.fetch_sub(1) > 0) return outcome::failure(std::string("the collection is locked"));
    failing_sets = 0;
    std::lock_guard lock(mutex_);
    values_[std::string(name)] = std::string(value);
    return outcome::success();
  }
  // Erasing a name that isn't there succeeds, as the "entry missing" cases need: a removal with
  // nothing to remove is still answered as done.
  quorvella_base::Outcome<void, std::string> remove(std::string_view name) const override {
    ++removes;
    if (failing_removes.fetch_sub(1) > 0) return outcome::failure(std::string("the service went away"));
    failing_removes = 0;
    std::lock_guard lock(mutex_);
    values_.erase(std::string(name));
    return outcome::success();
  }
  // What is kept, read past the counters, so looking never uses up a planned failure. "none"
  // stands for no entry; no test saves a key with that text.
  std::string value(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    return it == values_.end() ? "none" : it->second;
  }

  // `set` and `remove` are const in the interface, so the counts they change have to be mutable.
  // They are atomic because the mutex covers only the map.
  mutable std::atomic<int> failing_sets{0};
  mutable std::atomic<int> failing_removes{0};
  mutable std::atomic<int> sets{0};
  mutable std::atomic<int> removes{0};

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::string> values_;
};

// Puts a dispatcher of its own in place of the fixture's, with the keyring map and fal settings
// that lead nowhere. Without `serve()` there is no sync engine, which is the case the tests of a
// missing engine want; tests of routing call it first.
class SettingsCommands : public quorvella_test::Commands {
 protected:
  SettingsCommands() {
    auto settings = std::make_shared<quorvella_gen::fal::FalSettings>(quorvella_gen::fal::FalSettings::build());
    // The port has nobody listening, so a request meant for fal fails at once on this machine and
    // never reaches the real service, even when a test saves a key and the runner starts to use
    // it.
    const std::string nowhere = fmt::format("http://127.0.0.1:{}", quorvella_test::closed_port());
    settings->queue_base = settings->rest_base = settings->api_base = nowhere;
    fal = settings;
    // `keys` and `fal` can be handed over here because the initialisers of members run before the
    // constructor's body. The state is given as a function, so it is looked up when needed and not
    // fixed now.
    dispatcher = std::make_unique<commands::Dispatcher>(
        rt, [this] { return state.get(); }, commands::Services{[this](int code) { exits.push_back(code); }, opener, {}, keys, fal});
    // The flag belongs to the whole process, not to this fixture: a test that left it set would
    // otherwise change the start of the next one.
    keychain::KEYCHAIN_REFUSED = false;
  }

  // The local server as the account's service, signed in as "user-1".
  quorvella_server::Server& serve() {
    auto s = quorvella_server::Server::start();
    // Thrown, not asserted: gtest's fatal assertions return without a value, so they can't be used
    // in a function that returns a reference.
    if (!s) throw std::runtime_error(s.error());
    // The server has to be in its member before the engine is made, since the engine is given a
    // reference to it and the caller gets the same one.
    server = std::move(s).value();
    core.sync = std::make_shared<quorvella_test::ServiceEngine>(rt.executor(), *server);
    return *server;
  }
  std::size_t routing_requests() const { return server ? server->count("GET", "/v1/routing") + server->count("POST", "/v1/routing") : 0; }
  // Success and refusal are folded into one text, so a single comparison checks both which it was
  // and what was said. A refusal can't pass for an answer with the same words.
  std::string answer(std::string_view name, const json::value& payload = json::object{}) {
    auto got = call(name, payload);
    return got.ok ? got.text : "refused: " + got.text;
  }
  // The key the runner's client sends to fal, or "none".
  std::string held_fal_key() const {
    // Asks the runner's client to sign a request that is never sent, then reads the key back from
    // its header. This shows what the engine would really use, whatever the keyring holds.
    auto client = core.runner.client();
    if (!client) return "none";
    quorvella_gen::http::Request r;
    r.url = fal->queue_base + "/x";
    auto keyed = client.value().auth(std::move(r));
    // "unusable" and "no header" differ from "none", so a failed comparison tells a client that
    // can't sign from having no client.
    if (!keyed) return "unusable";
    for (const auto& [name, value] : keyed.value().headers) {
      // Drops the four characters of the scheme in front of the key: "Key old-fal" gives
      // "old-fal".
      if (name == "Authorization") return value.substr(4);
    }
    return "no header";
  }

  // Shared with the dispatcher, so a test sets failures and reads entries on the very object the
  // commands use.
  std::shared_ptr<KeyMap> keys = std::make_shared<KeyMap>();
  std::shared_ptr<const quorvella_gen::fal::FalSettings> fal;
  std::unique_ptr<quorvella_server::Server> server;
};

// A member of an answered document, as JSON text; the sentence of a refusal.
std::string member(const quorvella_test::Got& got, std::initializer_list<const char*> keys) {
  if (!got.ok) return "refused: " + got.text;
  // `x` points into this document, so `v` has to live until the member is written out.
  json::value v = got.value();
  const json::value* x = &v;
  for (const char* k : keys) {
    const json::object* o = x->if_object();
    // A step that isn't an object ends the walk like a key that isn't there. For the path studio,
    // choice, a null "studio" gives "missing" and not a crash.
    x = o ? o->if_contains(k) : nullptr;
    if (x == nullptr) return "missing";
  }
  return quorvella_base::json::write(*x);
}

// ---- the person's settings ----

TEST_F(SettingsCommands, PersonSettingsStoreTrimmedTextAndRefuseAmountsThatArentKept) {
  // Nothing has been stored yet, so these are the defaults, and the session budget is the only one
  // that isn't zero or empty.
  EXPECT_EQ(answer("get_settings"),
            R"({"agent_api_budget_usd":"0","auto_approve_cap_usd":"0","display_name":"","session_budget_usd":"5"})");
  auto set = [&](const char* key, const char* value) {
    return answer("set_setting", json::object{{"key", key}, {"value", value}});
  };
  EXPECT_EQ(set("session_budget_usd", " 12.5 "), "null");
  // Reading the events also empties the list, so the check after the refusals below sees only what
  // came since this line.
  EXPECT_EQ(events(), std::vector<std::string>{"settings_changed"});
  const std::string refused = "refused: Enter an amount of 0 or more";
  // Some of these would pass a lenient number parser: "inf", "NaN" and "0x10" are numbers to
  // `strtod`, and "1,5" and "12.5 usd" start with one. The whole trimmed text has to be a plain
  // finite amount, and an empty one is no amount.
  for (const char* value : {"-1", "inf", "NaN", "abc", "", "1,5", "0x10", "+-1", "12.5 usd"}) {
    EXPECT_EQ(set("auto_approve_cap_usd", value), refused) << value;
  }
  EXPECT_TRUE(events().empty());
  // The one row shows two things: " 12.5 " was stored without its spaces, and none of the refused
  // values left a row for the other setting.
  EXPECT_EQ(q("SELECT key, value FROM user_settings ORDER BY key"), "session_budget_usd|12.5");
  EXPECT_EQ(set("auto_approve_cap_usd", "0"), "null");
  // Minus zero isn't below 0, so it is accepted, and its text is kept as typed: the settings read
  // back below say "-0", not "0".
  EXPECT_EQ(set("agent_api_budget_usd", "-0"), "null");
  // A blank name is allowed where a blank amount isn't; it is trimmed to the empty text.
  EXPECT_EQ(set("display_name", "   "), "null");
  EXPECT_EQ(set("x", "1"), "refused: unknown setting x");
  EXPECT_EQ(answer("get_settings"),
            R"({"agent_api_budget_usd":"-0","auto_approve_cap_usd":"0","display_name":"","session_budget_usd":"12.5"})");
  // A missing value is turned down while the arguments are decoded, so the words are the decoder's
  // and not the sentence for a bad amount.
  EXPECT_EQ(answer("set_setting", json::object{{"key", "display_name"}}),
            "refused: invalid args `value` for command `set_setting`: command set_setting missing required key value");
}

// ---- models, prices and routing ----

TEST_F(SettingsCommands, WithoutAnEngineNothingIsSentAndTheWholeCatalogueIsOffered) {
  EXPECT_EQ(answer("routing_settings"), "null");
  EXPECT_EQ(answer("set_routing_choice", json::object{{"choice", "fal"}}), "null");
  EXPECT_EQ(answer("set_studio_routing", json::object{{"patch", json::object{{"providers", json::object{{"fal", false}}}}}}),
            "null");
  EXPECT_EQ(answer("prices_shown"), "true");
  EXPECT_EQ(answer("list_models"), quorvella_gen::capabilities::write_rows(quorvella_gen::capabilities::models()));
  // The name of the choice is checked even with no engine to send it to, and its case counts:
  // "Best" is refused although "best" is a choice.
  EXPECT_EQ(answer("set_routing_choice", json::object{{"choice", "Best"}}), "refused: That isn't a choice here");
  EXPECT_TRUE(events().empty());
}

TEST_F(SettingsCommands, TheServiceKeepsTheChoiceAndRefusesWhatTheStudioForbids) {
  auto& s = serve();
  EXPECT_EQ(answer("set_routing_choice", json::object{{"choice", "Best"}}), "refused: That isn't a choice here");
  EXPECT_EQ(routing_requests(), 0u);

  // The first table fetched counts as a change, so the page is told once. Fetching it again must
  // stay silent, or a page that reloads on the event would ask without end.
  auto first = call("routing_settings");
  EXPECT_EQ(member(first, {"mine"}), R"("best")");
  EXPECT_EQ(events(), std::vector<std::string>{"settings_changed"});
  // The same document again: the table's version didn't change.
  EXPECT_EQ(call("routing_settings").text, first.text);
  EXPECT_TRUE(events().empty());

  EXPECT_EQ(member(call("set_routing_choice", json::object{{"choice", "fal"}}), {"mine"}), R"("fal")");
  EXPECT_EQ(s.requests().back().body, R"({"choice":"fal"})");
  EXPECT_EQ(events(), std::vector<std::string>{"settings_changed"}) << "the table's choice changed";
  // "magnific" is a known choice, unlike "Best", so it gets as far as the service, which refuses
  // it because the company is off.
  EXPECT_EQ(answer("set_routing_choice", json::object{{"choice", "magnific"}}),
            "refused: That company isn't on for the studio");
  // The studio chooses for everyone: the person's own choice is refused.
  auto studio = call("set_studio_routing", json::object{{"patch", json::object{{"choice", "fal"}, {"pins", json::object{{"m1", "fal"}}}}}});
  EXPECT_EQ(member(studio, {"studio", "choice"}), R"("fal")");
  EXPECT_EQ(events(), std::vector<std::string>{"settings_changed"});
  EXPECT_EQ(answer("set_routing_choice", json::object{{"choice", "best"}}),
            "refused: The studio chooses who makes pictures");
}

TEST_F(SettingsCommands, AChoiceMadeOfflineWaitsAndIsSentFirst) {
  auto& s = serve();
  Knob reset;
  // The connection drops before the server reads the request, so the client gets no answer at all.
  // That is what makes the choice wait; an answer that refuses it makes the program forget it.
  reset.reset = Knob::Reset::before_reading;
  // Without an earlier document there is nothing to show, but the choice still waits.
  s.script("POST", "/v1/routing/mine", {reset});
  EXPECT_EQ(answer("set_routing_choice", json::object{{"choice", "magnific"}}), "null");
  s.script("GET", "/v1/routing", {reset});
  EXPECT_EQ(answer("routing_settings"), "null");
  EXPECT_EQ(s.count("GET", "/v1/routing"), 0u) << "a choice that can't be sent fetches nothing";
  // An empty script takes the planned failures away, and the server's own routes answer again.
  s.script("GET", "/v1/routing", {});
  s.script("POST", "/v1/routing/mine", {});
  // The service refuses the waiting choice (magnific is off): it is forgotten, and the table fetched.
  EXPECT_EQ(member(call("routing_settings"), {"mine"}), R"("best")");

  s.script("POST", "/v1/routing/mine", {reset});
  // A table was fetched above, so this time there is something to show offline: the earlier
  // document with the waiting choice laid over it, "fal" where the service still has "best".
  EXPECT_EQ(member(call("set_routing_choice", json::object{{"choice", "fal"}}), {"mine"}), R"("fal")");
  EXPECT_EQ(member(call("routing_settings"), {"mine"}), R"("fal")") << "still waiting, still shown";
  s.script("POST", "/v1/routing/mine", {});
  // Counted so that the next call can be shown to make exactly one request. The waiting choice is
  // sent, and the answer to it already holds the table, so no separate fetch follows.
  const std::size_t before = s.requests().size();
  EXPECT_EQ(member(call("routing_settings"), {"mine"}), R"("fal")");
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method + " " + seen.back().path + " " + seen.back().body, R"(POST /v1/routing/mine {"choice":"fal"})");
}

TEST_F(SettingsCommands, TheStudiosRefusalsReadAsTheirSentences) {
  auto& s = serve();
  auto studio = [&](const json::object& patch) { return answer("set_studio_routing", json::object{{"patch", patch}}); };
  const json::object off{{"providers", json::object{{"fal", false}}}};
  // The server's own refusals.
  EXPECT_EQ(studio(off), "refused: Keep at least one company on");
  EXPECT_EQ(studio({{"providers", json::object{{"magnific", true}}}}), "refused: That company isn't set up yet");
  EXPECT_EQ(studio({{"pins", json::object{{"m1", "magnific"}}}}), "refused: Turn that company on first");
  // Scripted answers.
  const std::vector<std::pair<Knob, std::string>> cases = {
      {Knob::json(400, R"({"error":"only_maker","label":"Magnific"})"), "Some models are made only by Magnific, so it stays on"},
      {Knob::json(503, R"({"error":"only_maker"})"), "Some models are made only by that company, so it stays on"},
      {Knob::json(503, "{}"), "Offline. Change it when you're back online."},
      {Knob::json(403, R"({"error":"not_owner"})"), "Only the studio's owners can change this"},
      {Knob::json(409, R"({"error":"pick_another"})"), "Choose the other company to switch this one off"},
      {Knob::json(409, R"({"error":"weird"})"), "Couldn't change it. Try again."},
  };
  for (const auto& [knob, sentence] : cases) {
    s.script("POST", "/v1/routing/studio", {knob});
    EXPECT_EQ(studio(off), "refused: " + sentence) << knob.body;
  }
  // No refusal, real or scripted, tells the page that settings changed.
  EXPECT_TRUE(events().empty());
}

TEST_F(SettingsCommands, PricesHideOnlyWhenMagnificMakesEverything) {
  auto& s = serve();
  // Gives the server a verified route for the second company. Without one, turning that company on
  // is refused as not set up, as the test above shows.
  s.routing_routes(R"([{"model":"flux-pro","provider":"magnific","verified":true,"price":null}])");
  ASSERT_TRUE(call("routing_settings").ok);
  EXPECT_EQ(answer("prices_shown"), "true");
  // Both switches go in one patch. Sent alone, switching fal off while it is the only company on
  // would be refused.
  auto turned = call("set_studio_routing",
                     json::object{{"patch", json::object{{"providers", json::object{{"magnific", true}, {"fal", false}}}}}});
  ASSERT_TRUE(turned.ok) << turned.text;
  EXPECT_EQ(answer("prices_shown"), "false");
  // Switching fal off while a model is pinned to it is refused with its name.
  ASSERT_TRUE(call("set_studio_routing", json::object{{"patch", json::object{{"providers", json::object{{"fal", true}}}}}}).ok);
  // The order matters: a model can be pinned only to a company that is on, so fal was switched
  // back on first.
  ASSERT_TRUE(call("set_studio_routing", json::object{{"patch", json::object{{"pins", json::object{{"m1", "fal"}}}}}}).ok);
  EXPECT_EQ(answer("set_studio_routing", json::object{{"patch", json::object{{"providers", json::object{{"fal", false}}}}}}),
            "refused: Some models are made only by fal, so it stays on");
}

// ---- keys ----

// One table: each case starts from a saved "old" key, KEYCHAIN_REFUSED set and "key_refused" "1".
TEST_F(SettingsCommands, KeysGoToTheKeyringThenToTheEngine) {
  // What the engine uses and what the keyring keeps are separate columns because they may differ:
  // after a refused fal removal the engine holds nothing while the keyring still has "old-fal".
  struct Case {
    const char* what;
    bool fal;
    int failing_sets, failing_removes;
    bool entry;  // an entry is there before
    const char* typed;
    const char* said;
    const char* held;  // the engine's key after
    const char* kept;  // the keyring's entry after
    bool refused_after;
  };
  // A refused save changes neither side, for both kinds of key. A refused removal differs: fal's
  // is answered as done, the assistant's is reported and its key stays in use. The order of the
  // rows counts too: "fal ok" is the last fal row, and the key it leaves in the runner is why
  // `has_fal_key` is "true" in all assistant rows.
  const Case cases[] = {
      {"fal store refused", true, 1, 0, true, "new-fal", "refused: The keyring didn't let Quorvella save your key. Allow it, then try again.", "old-fal", "old-fal", true},
      // Asked to remove the key, the program stops using it though the keyring kept it.
      {"fal removal refused", true, 0, 1, true, "", "null", "none", "old-fal", false},
      {"fal entry missing", true, 0, 0, false, " ", "null", "none", "none", false},
      {"fal ok", true, 0, 0, true, " new-fal\n", "null", "new-fal", "new-fal", false},
      {"assistant store refused", false, 1, 0, true, "new-ai", "refused: The keyring didn't let Quorvella save your assistant key. Allow it, then try again.", "old-ai", "old-ai", true},
      {"assistant removal refused", false, 0, 1, true, "", "refused: The keyring couldn't remove the openai key: the service went away", "old-ai", "old-ai", true},
      {"assistant entry missing", false, 0, 0, false, "", "null", "none", "none", true},
      {"assistant ok", false, 0, 0, true, "\tnew-ai ", "null", "new-ai", "new-ai", true},
  };
  // Made before the first command, so it also hears the lines logged while each case is set up.
  quorvella_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string entry = c.fal ? "fal" : "assistant:openai";
    if (c.fal) {
      // The old key is saved through the command itself, so the keyring and the engine start out
      // agreeing.
      ASSERT_EQ(answer("set_fal_key", json::object{{"key", "old-fal"}}), "null");
    } else {
      ASSERT_EQ(answer("set_assistant_key", json::object{{"provider", "openai"}, {"key", "old-ai"}}), "null");
    }
    // Taken from both sides: with the key left in the engine, the case would not start from "no
    // key".
    if (!c.entry) {
      (void)keys->remove(entry);
      if (c.fal) core.runner.set_fal(std::nullopt);
      if (!c.fal) assistant->set_api_key("openai", std::nullopt);
    }
    // Set after the old key is saved, not before: saving a fal key clears both this row and the
    // flag below.
    sql("INSERT INTO settings (key, value) VALUES ('key_refused', '1') ON CONFLICT (key) DO UPDATE SET value = '1'");
    keychain::KEYCHAIN_REFUSED = true;
    // Throws away the events of the setup, so the check at the end sees only the command under
    // test.
    events();
    // Set this late because the setup saves a key as well, and would otherwise use up the planned
    // failure itself.
    keys->failing_sets = c.failing_sets;
    keys->failing_removes = c.failing_removes;
    const std::string said =
        c.fal ? answer("set_fal_key", json::object{{"key", c.typed}})
              : answer("set_assistant_key", json::object{{"provider", "openai"}, {"key", c.typed}});
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(c.fal ? held_fal_key() : assistant->api_key("openai").value_or("none"), c.held);
    EXPECT_EQ(keys->value(entry), c.kept);
    // The answer follows the engine, not the keyring: after the refused fal removal it is "false"
    // though the entry is still there.
    EXPECT_EQ(answer("has_fal_key"), c.fal && std::string(c.held) == "none" ? "false" : "true");
    // Only a fal command that succeeds clears the flag. Saving an assistant key leaves it set,
    // even when the keyring took the key.
    EXPECT_EQ(keychain::KEYCHAIN_REFUSED.load(), c.refused_after);
    // A new fal key forgets fal's refusal of the old one; a removal doesn't.
    EXPECT_EQ(answer("key_refused"), c.fal && std::string(c.said) == "null" && std::string(c.held) != "none" ? "false" : "true");
    // The page is told only of an assistant key that was saved or removed; fal's commands send no
    // event in any row.
    const bool changed = !c.fal && std::string(c.said) == "null";
    EXPECT_EQ(events(), changed ? std::vector<std::string>{"settings_changed"} : std::vector<std::string>{});
    if (!c.fal) assistant->set_api_key("openai", std::nullopt);
  }
  // Exactly one row has a refused fal save, so a second line would mean the same refusal was
  // logged twice.
  EXPECT_EQ(log.count("the keyring refused to save the fal key: the collection is locked"), 1);
  for (const std::string& line : log.lines()) {
    // A removal the keyring refused is left unsaid: the key is out of use either way.
    EXPECT_EQ(line.find("remove the fal key"), std::string::npos) << line;
    // No line may hold a key, old or new, whichever way its case ended.
    for (const char* key : {"old-fal", "new-fal", "old-ai", "new-ai"}) EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

TEST_F(SettingsCommands, AKeyTheEngineCantUseOrAnUnknownProviderTouchesNothing) {
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the "c" and
  // "d" would become part of the character's number.
  EXPECT_EQ(answer("set_fal_key", json::object{{"key", "ab\x01" "cd"}}),
            "refused: A fal key can't contain line breaks or other control characters.");
  EXPECT_EQ(answer("set_fal_key", json::object{{"key", "ab\ncd"}}),
            "refused: A fal key can't contain line breaks or other control characters.");
  // The names are exact ids, not the labels of the sentence: "OpenAI" fails on its capitals, and
  // "gemini" fails because that provider's id is "google", which is accepted below.
  for (const char* provider : {"OpenAI", "gemini", ""}) {
    EXPECT_EQ(answer("set_assistant_key", json::object{{"provider", provider}, {"key", "k"}}),
              "refused: Choose OpenAI, Anthropic, Gemini, or OpenRouter");
  }
  // Both checks come before the keyring is touched, so a bad key can't replace a good entry and
  // then turn out to be unusable.
  EXPECT_EQ(keys->sets + keys->removes, 0);
  EXPECT_EQ(answer("has_fal_key"), "false");
  EXPECT_EQ(assistant->api_key("google"), std::nullopt);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(answer("set_assistant_key", json::object{{"provider", "google"}, {"key", "g"}}), "null");
  EXPECT_EQ(keys->value("assistant:google"), "g");
}

TEST_F(SettingsCommands, APausedRunGoesOnWhenAKeyIsSavedNotWhenOneIsRemoved) {
  const auto f = film("Local");
  const std::string paused = run(f.id, std::nullopt, "unknown");
  // The status alone doesn't say why a run stands still; the note marks it as paused for the key.
  sql(fmt::format("UPDATE runs SET status_note = '{}' WHERE id = '{}'", quorvella_core::runs::notes::paused, paused));
  // An empty key is a removal, and a removal must leave the paused run as it is.
  EXPECT_EQ(answer("set_fal_key", json::object{{"key", ""}}), "null");
  EXPECT_EQ(q("SELECT status || '|' || status_note FROM runs WHERE id = '" + paused + "'"),
            "unknown|" + std::string(quorvella_core::runs::notes::paused));
  EXPECT_EQ(answer("set_fal_key", json::object{{"key", "k"}}), "null");
  // Resumed before the answer; what the poll makes of it afterwards is its own.
  EXPECT_NE(q("SELECT status_note FROM runs WHERE id = '" + paused + "'"),
            std::string(quorvella_core::runs::notes::paused));
}

// Signed out the key is always needed; signed in, only while a film only on this computer has
// runs under way or paused for the key. A stored key plays no part.
TEST_F(SettingsCommands, TheKeyIsNeededSignedOutOrForALocalFilmsRuns) {
  EXPECT_EQ(answer("key_needed"), "true");
  ASSERT_EQ(answer("set_fal_key", json::object{{"key", "k"}}), "null");
  EXPECT_EQ(answer("key_needed"), "true");

  const auto local = film("Local");
  // A finished run needs no key, so once signed in this film alone doesn't ask for one.
  run(local.id, std::nullopt, "done");
  // This row is what makes the person signed in; the same film and run are then judged by the
  // other rule.
  sql("INSERT INTO settings (key, value) VALUES ('user_id', 'user-1') ON CONFLICT (key) DO UPDATE SET value = 'user-1'");
  EXPECT_EQ(answer("key_needed"), "false");
  const std::string paused = run(local.id, std::nullopt, "unknown");
  sql(fmt::format("UPDATE runs SET status_note = '{}' WHERE id = '{}'", quorvella_core::runs::notes::paused, paused));
  EXPECT_EQ(answer("key_needed"), "true");
  // A deleted film's runs no longer count, although the paused run itself hasn't changed.
  sql("UPDATE projects SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = '" + local.id + "'");
  EXPECT_EQ(answer("key_needed"), "false");
}

}  // namespace
