#include "core/api/workspaces.hpp"

#include <exception>
#include <utility>

#include "core/api/frame.hpp"
#include "core/sharing/context.hpp"
#include "core/sync/worker/service.hpp"
#include "core/workspaces/members.hpp"

namespace quorvella_core::api {

namespace {

// What the workspace operations use of the core. Without a run-time nothing is asked of the
// server: the request counts as offline.
sharing::Context sharing_of(const Core& core) {
  sharing::Context out{core.db, core.hub, nullptr, {}, nullptr, {}};
  if (!core.runtime || !core.sync) return out;
  out.engine = core.sync;
  out.poke = [sync = core.sync] { sync->poke(); };
  out.pool = &core.runtime->blocking();
  return out;
}

}  // namespace

runtime::asio::awaitable<Answer<boost::json::value>> create_workspace(Core core, std::string name) {
  Result<boost::json::value> out = boost::json::value();
  try {
    const sharing::Context context = sharing_of(core);
    auto task = workspaces::create(context, std::move(name));
    out = co_await std::move(task);
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return as_sentence(std::move(out).error());
  co_return std::move(out).value();
}

}  // namespace quorvella_core::api
