/*
 * Sends two GET requests through `ask` and turns each answer into a vector of JSON records. Both
 * take the list out with `people_of` and then run `faces` on it, so a record is copied, remembered
 * or returned only after its photo address has been replaced. The film list first needs a role and
 * a user id from the database, since the user id is half of the key it is remembered under.
 */
#include "core/sharing/people.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/common/text.hpp"
#include "core/reads/settings.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::sharing {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

namespace {

constexpr std::size_t query_length = 100;

// The answer's "people" when it is an array, else an empty one.
json::array people_of(json::value& answer) {
  // The array is moved out, so `answer` must not be read for its people afterwards.
  if (answer.is_object())
    if (json::value* list = answer.as_object().if_contains("people"); list && list->is_array())
      return std::move(list->as_array());
  return {};
}

// Null stands for a missing key and for a record that isn't an object, so a search result has its
// three keys either way.
json::value field(const json::value& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const json::value* v = record.as_object().if_contains(boost::json::string_view(key.data(), key.size()));
  return v ? *v : json::value(nullptr);
}

}  // namespace

asio::awaitable<std::vector<json::value>> people(const Context& core, std::string text) {
  // Cut before encoding: cutting the encoded text could split an escape such as "%20" and would
  // count it as three characters.
  const std::string q = common::text::percent_encode(common::text::first(common::text::trim(text), query_length));
  Asking asked = co_await ask(core, "GET", fmt::format("/v1/people?q={}", q), std::nullopt);
  auto* answer = std::get_if<json::value>(&asked);
  if (!answer) co_return std::vector<json::value>{};
  json::array list = people_of(*answer);
  co_await faces(core, list);
  std::vector<json::value> out;
  out.reserve(list.size());
  for (const json::value& record : list) {
    json::object shown;
    shown["email"] = field(record, "email");
    shown["name"] = field(record, "name");
    shown["photo_url"] = field(record, "photo_url");
    out.emplace_back(std::move(shown));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<json::value>>> film_people(const Context& core, std::string project_id) {
  struct Known {
    std::optional<std::string> role;
    std::string user;
  };
  auto read = [&core, &project_id]() -> Result<Known> {
    BOOST_OUTCOME_TRY(auto r, role(*core.db.read(), project_id));
    // Without a role the user id isn't read, and the empty `Known` ends the call below before any
    // request.
    if (!r) return Known{};
    BOOST_OUTCOME_TRY(auto user, reads::current_user(core.db));
    return Known{std::move(r), std::move(user)};
  };
  Result<Known> known = co_await runtime::spawn_blocking(*core.pool, read);
  if (!known) co_return known.error();
  if (!known.value().role) co_return std::vector<json::value>{};
  // The prefix keeps this list apart from the film's members, remembered under the bare id:
  // "people:f1" beside "f1".
  const std::string key = "people:" + project_id;
  const std::string& user = known.value().user;
  Asking asked = co_await ask(core, "GET", fmt::format("/v1/projects/{}/people", path_id(project_id)), std::nullopt);
  if (auto* answer = std::get_if<json::value>(&asked)) {
    json::array list = people_of(*answer);
    co_await faces(core, list);
    remember(user, key, list);
    co_return std::vector<json::value>(list.begin(), list.end());
  }
  // Reached on a refusal or a missing sign-in as well as offline. The kept list already went
  // through `faces`, so it isn't run again.
  if (auto kept = last(user, key); kept && kept->is_array())
    co_return std::vector<json::value>(kept->as_array().begin(), kept->as_array().end());
  co_return std::vector<json::value>{};
}

}  // namespace quorvella_core::sharing
