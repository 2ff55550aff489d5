/*
 * Adapts the sharing and workspace services to the answers the page understands. An operation
 * builds a context from the core, stops with a sentence if there is no blocking pool, awaits the
 * service and lets `settled` turn the outcome into an Answer. Invites, removals and role changes
 * differ only in their request body and suffix, so they share film_change and workspace_change.
 * `workspaces` and `people_search` stand apart: the first is a plain database read, the second has
 * no failure to report.
 */
#include "core/api/people.hpp"

#include <exception>
#include <utility>

#include "base/json.hpp"
#include "core/api/frame.hpp"
#include "core/api/sync.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/people.hpp"
#include "core/sync/worker/service.hpp"
#include "core/workspaces/members.hpp"
#include "core/workspaces/workspaces.hpp"

namespace quorvella_core::api {

namespace asio = runtime::asio;
namespace json = quorvella_base::json;

namespace {

// The services' database and photo work runs on the run-time's blocking pool: without one there
// is nowhere to run it.
Sentence no_pool() { return as_sentence(Error::invalid_state("people: the core has no run-time")); }

// The service's answer; an exception that escaped it is the general sentence.
template <class T>
asio::awaitable<Answer<T>> settled(asio::awaitable<Result<T>> task) {
  // Declared outside the try so that the co_return below can reach it. Both paths overwrite this
  // first value: the service's result on success, the caught exception otherwise.
  Result<T> out = Error::invalid_state("people: the request never ran");
  try {
    out = co_await std::move(task);
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  co_return answer(std::move(out));
}

// A request body of exactly these keys, the values as the page gave them.
json::value body(std::string email, const std::string* role = nullptr) {
  // A null role leaves the key out altogether instead of sending an empty one. A removal therefore
  // carries {"email"} and an invite {"email", "role"}. The role is copied, so the pointer need
  // only be valid during this call.
  json::object out;
  out.emplace("email", std::move(email));
  if (role) out.emplace("role", *role);
  return out;
}

// Parameters are taken by value because the coroutine may be suspended long after its caller's
// arguments are gone; its own copies live in the coroutine frame. The suffix selects the change:
// empty for an invite, "/remove" or "/role" for the others.
asio::awaitable<Answer<json::value>> film_change(Core core, std::string project_id, json::value request,
                                                 std::string suffix) {
  const sharing::Context context = sharing_of(core);
  if (!context.pool) co_return no_pool();
  co_return co_await settled(sharing::change(context, std::move(project_id), std::move(request), std::move(suffix)));
}

asio::awaitable<Answer<json::value>> workspace_change(Core core, std::string workspace_id, json::value request,
                                                      std::string suffix) {
  const sharing::Context context = sharing_of(core);
  if (!context.pool) co_return no_pool();
  // workspaces::change takes the suffix before the request, the reverse of sharing::change above.
  co_return co_await settled(
      workspaces::change(context, std::move(workspace_id), std::move(suffix), std::move(request)));
}

}  // namespace

// A null pool is the sign that there is no run-time, and the operations here test it before they
// call a service. In that case the engine is left null too, even if the core has one, and no waker
// is set.
sharing::Context sharing_of(const Core& core) {
  sharing::Context out{core.db, core.hub, nullptr, {}, nullptr, core.ca_file};
  if (!core.runtime) return out;
  out.pool = &core.runtime->blocking();
  out.engine = core.sync;
  out.poke = waker(core);
  return out;
}

asio::awaitable<Answer<People>> film_people(Core core, std::string project_id) {
  const sharing::Context context = sharing_of(core);
  if (!context.pool) co_return no_pool();
  co_return co_await settled(sharing::film_people(context, std::move(project_id)));
}

asio::awaitable<Answer<json::value>> project_members(Core core, std::string project_id) {
  const sharing::Context context = sharing_of(core);
  if (!context.pool) co_return no_pool();
  co_return co_await settled(sharing::members(context, std::move(project_id)));
}

asio::awaitable<Answer<json::value>> invite_member(Core core, std::string project_id, std::string email,
                                                   std::string role) {
  co_return co_await film_change(std::move(core), std::move(project_id), body(std::move(email), &role), "");
}

asio::awaitable<Answer<json::value>> remove_member(Core core, std::string project_id, std::string email) {
  co_return co_await film_change(std::move(core), std::move(project_id), body(std::move(email)), "/remove");
}

asio::awaitable<Answer<json::value>> set_member_role(Core core, std::string project_id, std::string email,
                                                     std::string role) {
  co_return co_await film_change(std::move(core), std::move(project_id), body(std::move(email), &role), "/role");
}

// Leaving needs no request body, so this calls its own service function and not film_change, with
// the same pool check.
asio::awaitable<Answer<void>> leave_film(Core core, std::string project_id) {
  const sharing::Context context = sharing_of(core);
  if (!context.pool) co_return no_pool();
  co_return co_await settled(sharing::leave(context, std::move(project_id)));
}

// Reads the database directly on the calling thread, so it needs neither a pool nor a coroutine.
Answer<json::value> workspaces(const Core& core) {
  return guarded([&]() -> Answer<json::value> { return answer(workspaces::state(core.db)); });
}

asio::awaitable<Answer<json::value>> workspace_members(Core core, std::string workspace_id) {
  const sharing::Context context = sharing_of(core);
  if (!context.pool) co_return no_pool();
  co_return co_await settled(workspaces::members(context, std::move(workspace_id)));
}

asio::awaitable<Answer<json::value>> invite_workspace_member(Core core, std::string workspace_id, std::string email,
                                                             std::string role) {
  co_return co_await workspace_change(std::move(core), std::move(workspace_id), body(std::move(email), &role), "");
}

asio::awaitable<Answer<json::value>> remove_workspace_member(Core core, std::string workspace_id, std::string email) {
  co_return co_await workspace_change(std::move(core), std::move(workspace_id), body(std::move(email)), "/remove");
}

asio::awaitable<Answer<json::value>> set_workspace_member_role(Core core, std::string workspace_id,
                                                               std::string email, std::string role) {
  co_return co_await workspace_change(std::move(core), std::move(workspace_id), body(std::move(email), &role), "/role");
}

// Doesn't test the pool like its neighbours: the context is passed on even without one. The
// service answers a plain list, not a Result, so a failure looks to the page like a search that
// found nobody.
asio::awaitable<Answer<People>> people_search(Core core, std::string query) {
  const sharing::Context context = sharing_of(core);
  // Declared before the try so that an exception leaves it empty and the co_return still has a
  // list to give.
  People found;
  try {
    found = co_await sharing::people(context, std::move(query));
  } catch (...) {
    // Nobody found, as for any other failure; the log keeps why.
    sentence_for(Error::from_exception(std::current_exception()));
  }
  co_return found;
}

}  // namespace quorvella_core::api
