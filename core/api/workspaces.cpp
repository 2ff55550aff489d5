/*
 * Awaits workspace creation and folds a thrown exception into the returned error, so both kinds of
 * failure leave through `as_sentence`.
 */
#include "core/api/workspaces.hpp"

#include <exception>
#include <utility>

#include "core/api/frame.hpp"
#include "core/api/people.hpp"
#include "core/workspaces/members.hpp"

namespace quorvella_core::api {

// Both parameters are taken by value: the coroutine frame keeps them alive across the await.
runtime::asio::awaitable<Answer<boost::json::value>> create_workspace(Core core, std::string name) {
  Result<boost::json::value> out = boost::json::value();
  try {
    const sharing::Context context = sharing_of(core);
    out = co_await workspaces::create(context, std::move(name));
  } catch (...) {
    out = Error::from_exception(std::current_exception());
  }
  if (!out) co_return as_sentence(std::move(out).error());
  co_return std::move(out).value();
}

}  // namespace quorvella_core::api
