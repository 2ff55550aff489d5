#pragma once
// The people of a workspace, kept by the API server alone: the list, an invitation, a removal,
// a change of access, making a workspace, and every refusal worded as one sentence. The last
// members answer per person and workspace is remembered for this run of the program (`LAST`),
// for the list while offline and for "That's you." before asking.
//
// Failures are one sentence each (`Error::rejected`), or the database's error as it is, which
// the facade words. A failed change remembers, announces and wakes nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/error/error.hpp"
#include "core/locks/locked.hpp"
#include "core/sharing/context.hpp"

namespace quorvella_core::workspaces {

// (user id, workspace id) -> the last members answer. Made on the first `remember`; never
// trimmed, never written down.
using Memory = std::map<std::pair<std::string, std::string>, boost::json::value, std::less<>>;
extern locks::Locked<std::optional<Memory>> LAST;

void remember(std::string_view user, std::string_view workspace_id, const boost::json::value& answer);
std::optional<boost::json::value> last(std::string_view user, std::string_view workspace_id);

// "/v1/workspaces/{id}/members{suffix}", the id kept to ASCII letters, digits, "-" and "_".
std::string path(std::string_view workspace_id, std::string_view suffix);

// The sentence of a refusal; `address` (trimmed, lower-case) names the person when the answer
// doesn't.
std::string said(const boost::json::value& answer, std::string_view address);

// A members answer with its photos (when it lists "members"), remembered for this person. An
// answer of any other shape goes on as it came.
boost::asio::awaitable<boost::json::value> take(const sharing::Context& core, std::string workspace_id,
                                                boost::json::value answer);

boost::asio::awaitable<Result<boost::json::value>> members(const sharing::Context& core, std::string workspace_id);
// `suffix`: "" invites, "/remove" removes, "/role" changes the access. The request goes out as
// given.
boost::asio::awaitable<Result<boost::json::value>> change(const sharing::Context& core, std::string workspace_id,
                                                          std::string suffix, boost::json::value request);

// Makes a workspace on the server and shows it at once: its row on this computer (until the
// next pull of the account brings the real one) and the home screen there; answers the
// workspace state.
boost::asio::awaitable<Result<boost::json::value>> create(const sharing::Context& core, std::string name);

}  // namespace quorvella_core::workspaces
