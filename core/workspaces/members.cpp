/*
 * Asks the API server about a workspace's people and turns each outcome into an answer or one
 * sentence. Listing and changing share a path: the server's answer gets its photos, is remembered
 * under the signed-in user and the workspace, and goes back to the caller. That memory, shared
 * behind a lock, serves the list while offline and lets an invitation to oneself be refused
 * without a request. Making a workspace also writes to the local database, in one transaction, and
 * other parts are told of a change only after it has succeeded.
 */
#include "core/workspaces/members.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/common/text.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/reads/settings.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/members.hpp"
#include "core/workspaces/workspaces.hpp"

namespace quorvella_core::workspaces {

namespace asio = boost::asio;
namespace json = quorvella_base::json;
namespace text = common::text;

locks::Locked<std::optional<Memory>> LAST;

namespace {

using sharing::is_you;
using sharing::member_of;
using sharing::text_at;
using sharing::user_of;

constexpr std::string_view offline_change = "Offline. Change it when you're back online.";
constexpr std::string_view sign_in_to_share = "Sign in to share";
constexpr std::string_view drafts_alone = "Drafts are yours alone";

// Database work of these operations runs on the blocking pool, never on a run-time worker.
template <class F>
auto off(const sharing::Context& core, F job) {
  return runtime::spawn_blocking(*core.pool, std::move(job));
}

// Whether the remembered members list marks `address` as this person's own; any failure on the
// way counts as no.
asio::awaitable<bool> listed_as_me(const sharing::Context& core, const std::string& workspace_id, const std::string& address) {
  auto user = co_await user_of(core);
  if (!user) co_return false;
  auto answer = last(user.value(), workspace_id);
  if (!answer) co_return false;
  const json::value* list = member_of(*answer, "members");
  if (!list || !list->is_array()) co_return false;
  for (const json::value& record : list->as_array()) {
    auto email = text_at(record, "email");
    if (is_you(record) && email && quorvella_base::ascii::equal_nocase(*email, address)) co_return true;
  }
  co_return false;
}

// The account (none when nobody is signed in) and whether the workspace is its drafts.
struct Whose {
  std::optional<std::string> account;
  bool drafts = false;
};

// Signed out is an answer here, not an error: no account and no drafts. Only a failure to read the
// account itself is passed on.
Result<Whose> whose(const db::Db& d, const std::string& workspace_id) {
  auto reader = d.read();
  BOOST_OUTCOME_TRY(auto who, account(*reader));
  Whose out{who, false};
  if (!who) return out;
  // A setting that can't be read counts as another workspace.
  auto drafts = reads::setting(*reader, drafts_key(*who));
  // Three things must hold: the read worked, the setting exists, and it names this workspace.
  out.drafts = drafts && drafts.value() && *drafts.value() == workspace_id;
  return out;
}

// Call it only once the new state is in place, since whoever it wakes may read that state at once.
// `poke` may be unset.
void announce(const sharing::Context& core) {
  core.hub.send(hub::events::WorkspacesChanged{});
  if (core.poke) core.poke();
}

}  // namespace

void remember(std::string_view user, std::string_view workspace_id, const json::value& answer) {
  auto memory = LAST.locked();
  if (!*memory) memory->emplace();
  (**memory)[{std::string(user), std::string(workspace_id)}] = answer;
}

// Hands out a copy, so the caller can use it after the lock is released and while another request
// replaces the entry.
std::optional<json::value> last(std::string_view user, std::string_view workspace_id) {
  auto memory = LAST.locked();
  if (!*memory) return std::nullopt;
  auto it = (*memory)->find(std::pair<std::string, std::string>(user, workspace_id));
  if (it == (*memory)->end()) return std::nullopt;
  return it->second;
}

// Only the id is filtered; the suffix goes in as it is, so it must come from the program: "ab-1"
// with "/role" gives "/v1/workspaces/ab-1/members/role".
std::string path(std::string_view workspace_id, std::string_view suffix) {
  return fmt::format("/v1/workspaces/{}/members{}", sharing::path_id(workspace_id), suffix);
}

// Goes by the "error" code of the answer; a missing or unlisted code is left to
// `sharing::refusal`.
std::string said(const json::value& answer, std::string_view address) {
  const std::string code = text_at(answer, "error").value_or("");
  if (code == "drafts") return std::string(drafts_alone);
  if (code == "bad_name") return "Give the workspace a name";
  if (code == "no_member") return "They're not in this workspace";
  if (code == "not_found") return "You're no longer in this workspace";
  if (code == "not_allowed") return "Only people with full access can add people";
  if (code == "already_member") {
    if (is_you(answer)) return "That's you.";
    std::string person(address);
    // The first name is enough: "Ana Lima" becomes "Ana", and a one-word name stays whole because
    // `find` then gives npos. A blank name leaves the address standing.
    if (auto full = text_at(answer, "name")) {
      const std::string words = text::squeeze(*full);
      if (!words.empty()) person = words.substr(0, words.find(' '));
    }
    if (auto role = text_at(answer, "role"))
      return fmt::format("{} is already in this workspace, with {}.", person, sharing::access_label(*role));
    return fmt::format("{} is already in this workspace.", person);
  }
  if (code == "already_invited") return fmt::format("{} is already invited.", address);
  if (code == "last_full_access") return "Someone else needs full access first.";
  return sharing::refusal(code);
}

// The photos are filled in on the list inside `answer` before it is remembered, so the offline
// list has them too. `answer` is taken by value so that the list outlives the wait. Without a
// known user nothing is remembered, but the answer is still returned.
asio::awaitable<json::value> take(const sharing::Context& core, std::string workspace_id, json::value answer) {
  if (json::value* list = answer.is_object() ? answer.as_object().if_contains("members") : nullptr;
      list && list->is_array())
    co_await sharing::faces(core, list->as_array());
  if (auto user = co_await user_of(core)) remember(user.value(), workspace_id, answer);
  co_return answer;
}

asio::awaitable<Result<json::value>> members(const sharing::Context& core, std::string workspace_id) {
  sharing::Asking asked = co_await sharing::ask(core, "GET", path(workspace_id, ""), std::nullopt);
  if (auto* answer = std::get_if<json::value>(&asked)) co_return co_await workspaces::take(core, workspace_id, std::move(*answer));
  const sharing::Asked& why = std::get<sharing::Asked>(asked);
  // Being offline is the one failure the remembered list may stand in for; a refusal from the
  // server must show, even when an older list is at hand.
  if (why.offline()) {
    if (auto user = co_await user_of(core))
      if (auto kept = last(user.value(), workspace_id)) co_return std::move(*kept);
    co_return Error::rejected("Offline");
  }
  if (const auto* refusal = why.refused()) co_return Error::rejected(said(refusal->body, ""));
  co_return Error::rejected(std::string(sign_in_to_share));
}

// The cheap local checks come first, the drafts and then one's own address, and the server is
// asked only when both let the request through. Unlike the list, a change made offline has nothing
// to fall back on and is refused.
asio::awaitable<Result<json::value>> change(const sharing::Context& core, std::string workspace_id,
                                            std::string suffix, json::value request) {
  // Taken before the request is moved away below. It serves the comparison and the wording only;
  // the server gets the address as it was typed.
  const std::string address =
      quorvella_base::unicode::to_lower(text::trim(text_at(request, "email").value_or("")));
  // The job borrows `core` and `workspace_id`, which live in this coroutine's frame or its
  // caller's; waiting for it right here keeps them valid.
  Result<Whose> who = co_await off(core, [&core, &workspace_id] { return whose(core.db, workspace_id); });
  if (!who) co_return who.error();
  if (who.value().account && who.value().drafts) co_return Error::rejected(std::string(drafts_alone));
  // Only an invitation is stopped here; removing oneself or changing one's own access goes to the
  // server, which decides.
  if (suffix.empty() && co_await listed_as_me(core, workspace_id, address)) co_return Error::rejected("That's you.");
  sharing::Asking asked = co_await sharing::ask(core, "POST", path(workspace_id, suffix), std::move(request));
  if (auto* answer = std::get_if<json::value>(&asked)) {
    json::value taken = co_await workspaces::take(core, workspace_id, std::move(*answer));
    announce(core);
    co_return taken;
  }
  const sharing::Asked& why = std::get<sharing::Asked>(asked);
  if (why.offline()) co_return Error::rejected(std::string(offline_change));
  if (const auto* refusal = why.refused()) co_return Error::rejected(said(refusal->body, address));
  co_return Error::rejected(std::string(sign_in_to_share));
}

namespace {

// The new workspace's row at the end of the person's list and the account marked as said.
Result<void> keep_new(const db::Connection& w, const std::string& user, const std::string& id,
                      const std::string& name) {
  // Positions run 0, 1, 2 and on, as `noted` expects: after 0 to 2 the new row gets 3, and an
  // empty list starts at 0.
  BOOST_OUTCOME_TRY(auto next, w.query_value<std::int64_t>(
                                   "SELECT coalesce(max(position) + 1, 0) FROM workspaces WHERE account_id = ?1", user));
  // If a pull has already brought this workspace, its row is kept, as it holds what the server
  // said.
  BOOST_OUTCOME_TRY(w.execute(
      "INSERT INTO workspaces (account_id, id, name, role, people, position) VALUES (?1, ?2, ?3, 'admin', 1, ?4) "
      "ON CONFLICT (account_id, id) DO NOTHING",
      user, id, name, next));
  // `place` answers "off" for an account without this mark, so the new workspace would not show.
  // Only its presence counts, so an existing one is left alone.
  BOOST_OUTCOME_TRY(
      w.execute("INSERT INTO settings (key, value) VALUES (?1, '1') ON CONFLICT (key) DO NOTHING", said_key(user)));
  return success();
}

}  // namespace

asio::awaitable<Result<json::value>> create(const sharing::Context& core, std::string name) {
  const std::string trimmed(text::trim(name));
  if (trimmed.empty()) co_return Error::rejected("Give the workspace a name");
  json::object body;
  body["name"] = trimmed;
  sharing::Asking asked =
      co_await sharing::ask(core, "POST", std::string("/v1/workspaces"), json::value(std::move(body)));
  if (const auto* why = std::get_if<sharing::Asked>(&asked)) {
    if (why->offline()) co_return Error::rejected(std::string(offline_change));
    if (const auto* refusal = why->refused()) {
      // Worded here because `said` would speak of adding people for the same code.
      if (text_at(refusal->body, "error") == "not_allowed")
        co_return Error::rejected("You can't make a workspace right now");
      co_return Error::rejected(said(refusal->body, ""));
    }
    co_return Error::rejected(std::string(sign_in_to_share));
  }
  const json::value& answer = std::get<json::value>(asked);
  // Without an id nobody could open the workspace: nothing is kept, the person tries again.
  const std::optional<std::string> id = text_at(answer, "id");
  if (!id || id->empty()) co_return Error::rejected(sharing::refusal(""));
  // The server's form of the name wins over the typed one, so the row matches what a later pull
  // brings.
  const std::string shown = text_at(answer, "name").value_or(trimmed);
  // The row, the mark and the place are kept together or not at all.
  Result<json::value> made = co_await off(core, [&core, &id, &shown]() -> Result<json::value> {
    return core.db.atomic([&](db::Tx& tx) -> Result<json::value> {
      BOOST_OUTCOME_TRY(auto user, reads::current_user(tx));
      BOOST_OUTCOME_TRY(keep_new(tx.connection(), user, *id, shown));
      // Must follow `keep_new`: a stored place counts only when the list holds that workspace, and
      // the state returned is built from that list.
      return set_place(tx, *id);
    });
  });
  if (!made) co_return made.error();
  // Sent after the transaction has ended, so a failed one announces nothing.
  announce(core);
  co_return std::move(made).value();
}

}  // namespace quorvella_core::workspaces
