#pragma once
// The members of an account film, kept by the API server alone: the list, an invitation, a
// removal, a change of access, leaving a film shared with this person, and every refusal worded
// as one sentence. The last answer per person and film is remembered for this run of the
// program (`LAST`), for the list while offline, for "That's you." before asking, and for one's
// own address when leaving.
//
// Failures are one sentence each (`Error::rejected`), or the database's error as it is, which
// the facade words. A failed change remembers, announces and wakes nothing.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/error/error.hpp"
#include "core/locks/locked.hpp"
#include "core/sharing/context.hpp"
#include "core/sharing/photos.hpp"

namespace quorvella_core::sharing {

// Why a member, people or workspace request got no answer to use.
struct Asked {
  struct Refused {  // a 4xx but 401, 408 and 429: the server's JSON body
    boost::json::value body;
  };
  struct Offline {};  // no answer, or one to ask again later
  struct SignIn {};   // nobody is signed in
  std::variant<Refused, Offline, SignIn> why;

  const Refused* refused() const { return std::get_if<Refused>(&why); }
  bool offline() const { return std::holds_alternative<Offline>(why); }
};

// The JSON body of a 200, or why there is none.
using Asking = std::variant<boost::json::value, Asked>;

// Reading the service's answers, shared with the workspace members.
const boost::json::value* member_of(const boost::json::value& v, std::string_view key);
std::optional<std::string> text_at(const boost::json::value& v, std::string_view key);
// Whether a member record is marked as this person's own.
bool is_you(const boost::json::value& record);
// The signed-in person's id, read on the blocking pool.
boost::asio::awaitable<Result<std::string>> user_of(const Context& core);

// Through the sync engine's request, which adds the token and the protocol headers.
boost::asio::awaitable<Asking> ask(const Context& core, std::string method, std::string path,
                                   std::optional<boost::json::value> body);

// "/v1/projects/{film}/members{suffix}", the film id kept to ASCII letters, digits, "-" and "_".
std::string path(std::string_view project_id, std::string_view suffix);
// The film id as `path` puts it in.
std::string path_id(std::string_view project_id);

// (user id, key) -> the last answer: a film id for its members, "people:{film}" for its people.
// Made on the first `remember`; never trimmed, never written down.
using Memory = std::map<std::pair<std::string, std::string>, boost::json::value, std::less<>>;
extern locks::Locked<std::optional<Memory>> LAST;

void remember(std::string_view user, std::string_view key, const boost::json::value& value);
std::optional<boost::json::value> last(std::string_view user, std::string_view key);
void forget(std::string_view user, std::string_view key);

// Whether the remembered members list of the film marks `address` (trimmed, any ASCII case) as
// this person's own.
boost::asio::awaitable<bool> is_me(const Context& core, std::string project_id, std::string address);

// Downloads the records' photos, then puts our own photo address (or null) in each
// "photo_url": the server's address never reaches the page.
// A record looked at ahead (`ahead`, taken during the same call) isn't looked at again.
boost::asio::awaitable<void> faces(const Context& core, boost::json::array& records, const Looks* ahead = nullptr);
// A members answer with its photos, remembered for this person.
boost::asio::awaitable<boost::json::value> take(const Context& core, std::string project_id, boost::json::value answer);

boost::asio::awaitable<Result<boost::json::value>> members(const Context& core, std::string project_id);
// `suffix`: "" invites, "/remove" removes, "/role" changes the access. The request goes out as given.
boost::asio::awaitable<Result<boost::json::value>> change(const Context& core, std::string project_id,
                                                          boost::json::value request, std::string suffix);
boost::asio::awaitable<Result<void>> leave(const Context& core, std::string project_id);

// The sentence of a refusal, with the film's name and whether it is shared with this person
// read from the database (blocking).
std::string refused(const Context& core, std::string_view project_id, const boost::json::value& answer,
                    std::string_view who);
std::string said(const boost::json::value& answer, std::string_view who, const std::optional<std::string>& name,
                 bool shared);
std::string refusal(std::string_view code);
// "Owner", "Full access", "Can edit"; "Can view" for every other role.
std::string_view access_label(std::string_view role);

}  // namespace quorvella_core::sharing
