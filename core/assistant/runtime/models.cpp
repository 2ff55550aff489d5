// What the model picker shows: the model in use, the host's list, the keys held and this month's
// use of the assistant.
#include <boost/json.hpp>

#include "core/assistant/runtime/runtime.hpp"
#include "core/assistant/runtime/state.hpp"
#include "core/db/tx.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/settings.hpp"
#include "core/store/blocking.hpp"

namespace quorvella_core::assistant::runtime {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The providers whose key state is reported under "keys"; adding one here adds it to the answer.
constexpr std::string_view key_providers[] = {"openai", "anthropic", "google", "openrouter"};

struct InUse {
  std::string provider;
  std::string model;
};

struct Use {
  repo::agent::AgentBudgetStatus budget;
  std::vector<repo::agent::AgentUsageRow> rows;
};

}  // namespace

// Collects its answer in three steps, each of which can end it with an error: the model in use,
// the host's list, then the month's spending. Database reads go to the blocking pool so that the
// executor isn't held up.
asio::awaitable<Result<object>> AssistantRuntime::model_options(std::optional<std::string> chat) {
  auto& pool = s_->rt->blocking();
  // A chat without agent state gets the defaults, stored for it.
  auto in_use = [&]() -> Result<InUse> {
    if (chat) {
      BOOST_OUTCOME_TRY(auto state, repo::agent::agent_chat(s_->db, *chat));
      return InUse{std::move(state.provider_id), std::move(state.model_id)};
    }
    // A failed read is returned as an error; the built-in defaults apply only when a setting is
    // absent.
    BOOST_OUTCOME_TRY(auto provider, repo::settings::setting(s_->db, "agent_default_provider"));
    BOOST_OUTCOME_TRY(auto model, repo::settings::setting(s_->db, "agent_default_model"));
    return InUse{provider.value_or("anthropic"), model.value_or("claude-fable-5-1")};
  };
  // The lambda refers to chat by reference, which holds because the coroutine frame keeps it alive
  // across the await.
  Result<InUse> used = co_await store::blocking(pool, in_use);
  if (!used) co_return used.error();

  value none = object{};
  Result<value> models = co_await s_->host.request("models", std::move(none));
  if (!models) co_return models.error();

  auto use = [&]() -> Result<Use> {
    // Both reads share one snapshot, so the spent total and the rows can't disagree because of
    // usage recorded between them.
    return db::read_snapshot(s_->db, [&](const db::Connection& r) -> Result<Use> {
      BOOST_OUTCOME_TRY(auto budget, repo::agent::agent_budget_status(r));
      BOOST_OUTCOME_TRY(auto rows, repo::agent::agent_usage_this_month(r));
      return Use{budget, std::move(rows)};
    });
  };
  Result<Use> spent = co_await store::blocking(pool, use);
  if (!spent) co_return spent.error();

  array rows;
  rows.reserve(spent.value().rows.size());
  for (const auto& row : spent.value().rows) rows.push_back(repo::agent::to_json(row));
  object keys;
  for (std::string_view p : key_providers) keys[p] = has_api_key(p);
  const InUse& in = used.value();
  object out;
  out["provider"] = in.provider;
  out["modelId"] = in.model;
  // Asked separately from the loop above, since a chat's provider need not be in key_providers.
  out["hasKey"] = has_api_key(in.provider);
  // Moves the host's list out unchanged; models must not be read after this.
  out["models"] = std::move(models).value();
  out["keychainRefused"] = keychain_refused(in.provider);
  out["usage"] = object{{"budgetUsd", spent.value().budget.budget_usd},
                        {"usedUsd", spent.value().budget.spent_usd},
                        {"rows", std::move(rows)}};
  out["keys"] = std::move(keys);
  co_return out;
}

}  // namespace quorvella_core::assistant::runtime
