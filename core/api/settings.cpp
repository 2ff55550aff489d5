/*
 * Answers the settings page: routing through the routing code, and the person's own settings from
 * the database. The routing operations are coroutines that catch what escapes from the exchange,
 * while get_settings and set_setting run inside guarded. Those two share one table,
 * person_settings, for names, defaults and money checks, so an entry added there can be read and
 * written without further code. A successful write ends by sending SettingsChanged.
 */
#include "core/api/settings.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>

#include "core/api/frame.hpp"
#include "core/api/generate.hpp"
#include "core/bring/generate.hpp"
#include "core/common/text.hpp"
#include "core/db/tx.hpp"
#include "core/repo/settings.hpp"
#include "core/routing/routing.hpp"

namespace quorvella_core::api {

namespace {

using Shown = std::optional<boost::json::object>;

// The key is both the stored name and the name in the page's JSON. The fallback is text because
// the values travel as text, and money makes set_setting check the amount.
struct PersonSetting {
  std::string_view key;
  std::string_view fallback;
  bool money;
};

// In the order the page receives them.
constexpr std::array<PersonSetting, 4> person_settings = {{
    {"agent_api_budget_usd", "0", true},
    {"auto_approve_cap_usd", "0", true},
    {"display_name", "", false},
    {"session_budget_usd", "5", true},
}};

// Null for a key outside the table, which set_setting turns into a refusal, so it writes no other
// key. The pointer leads into the constant table and stays valid.
const PersonSetting* person_setting(std::string_view key) {
  for (const PersonSetting& s : person_settings) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// A decimal floating-point number, finite and not negative (either zero counts), as the whole text.
bool amount(std::string_view text) {
  // One sign is allowed; from_chars takes a minus only.
  if (text.starts_with('+')) {
    // With the plus gone, "+-0" would read as minus zero and pass, so a second sign is refused.
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return false;
  }
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  // Left-over characters keep ptr short of end, so "5 usd" fails; empty text and "1e999" fail
  // through ec.
  if (ec != std::errc() || ptr != end) return false;
  // from_chars also reads "inf" and "nan", which isfinite turns down.
  return std::isfinite(v) && !(v < 0);
}

routing::Context routing_of(const Core& core) { return service_core(core).routing(); }

// The operation's answer; an exception that escaped it is the general sentence.
template <class T>
Answer<T> ended(Result<T> r) {
  if (!r) return as_sentence(std::move(r).error());
  return std::move(r).value();
}

}  // namespace

runtime::asio::awaitable<Answer<Shown>> routing_settings(Core core) {
  if (!core.sync) co_return Shown{};
  try {
    co_await routing::fetch(core.sync, core.projects_dir, core.hub);
  } catch (...) {
    // The last settings stand; the exchange's failure is no failure of the page's read.
    sentence_for(Error::from_exception(std::current_exception()));
  }
  co_return routing::shown_settings(core.projects_dir);
}

runtime::asio::awaitable<Answer<Shown>> set_routing_choice(Core core, std::string choice) {
  Result<Shown> out = Shown{};
  try {
    out = co_await routing::set_choice(routing_of(core), std::move(choice));
  } catch (...) {
    // The error is carried out of the handler, so one call to ended answers both outcomes.
    out = Error::from_exception(std::current_exception());
  }
  co_return ended(std::move(out));
}

runtime::asio::awaitable<Answer<Shown>> set_studio_routing(Core core, boost::json::value patch) {
  Result<Shown> out = Shown{};
  try {
    out = co_await routing::set_studio(routing_of(core), std::move(patch));
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  co_return ended(std::move(out));
}

runtime::asio::awaitable<Answer<bool>> prices_shown(Core core) {
  if (!core.sync) co_return true;
  try {
    co_return routing::table(routing_of(core))->prices();
  } catch (...) {
    // Called for its log entry; the sentence is dropped and prices stay shown.
    sentence_for(Error::from_exception(std::current_exception()));
  }
  co_return true;
}

Answer<boost::json::object> get_settings(const Core& core) {
  return guarded([&]() -> Answer<boost::json::object> {
    boost::json::object out;
    auto read = db::read_snapshot(core.db, [&](const db::Connection& r) -> Result<void> {
      for (const PersonSetting& s : person_settings) {
        // A setting that can't be read gets its own default and doesn't stop the ones after it.
        auto got = repo::settings::user_setting(r, s.key);
        out[s.key] = got && got.value() ? std::string_view(*got.value()) : s.fallback;
      }
      return success();
    });
    if (!read) {
      // A failed read may have left some values in out, so the defaults overwrite them and stored
      // and default values aren't mixed.
      for (const PersonSetting& s : person_settings) out[s.key] = s.fallback;
    }
    return out;
  });
}

Answer<void> set_setting(const Core& core, std::string_view key, std::string_view value) {
  return guarded([&]() -> Answer<void> {
    const PersonSetting* s = person_setting(key);
    if (s == nullptr) return Sentence{"unknown setting " + std::string(key)};
    // The trimmed text is both checked and stored: " 5 " is kept as "5", while "+5" keeps its
    // plus.
    const std::string_view trimmed = common::text::trim(value);
    // A limit that isn't kept must not look kept: the page would show a number nobody enforces.
    if (s->money && !amount(trimmed)) return Sentence{std::string(amount_refusal)};
    // A failed write returns here, so SettingsChanged is sent only for a value that was stored.
    BOOST_OUTCOME_TRY(answer(repo::settings::set_user_setting(core.db, s->key, trimmed)));
    core.hub.send(hub::events::SettingsChanged{});
    return quorvella_base::outcome::success();
  });
}

Answer<bool> has_fal_key(const Core& core) { return core.runner.has_fal(); }

Answer<bool> key_refused(const Core& core) {
  return guarded([&]() -> Answer<bool> {
    auto mark = repo::settings::setting(core.db, "key_refused");
    return mark && mark.value() && *mark.value() == "1";
  });
}

Answer<bool> key_needed(const Core& core) {
  return guarded([&]() -> Answer<bool> { return answer(bring::key_needed(core.db)); });
}

}  // namespace quorvella_core::api
