#include "core/sharing/members.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/monotonic_resource.hpp>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/common/text.hpp"
#include "core/db/sqlite.hpp"
#include "core/reads/settings.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/photos.hpp"
#include "core/sharing/rights.hpp"
#include "core/sharing/shares.hpp"
#include "core/sharing/sharing.hpp"

namespace quorvella_core::sharing {

namespace asio = boost::asio;
namespace json = quorvella_base::json;
namespace text = common::text;
using namespace boost::asio::experimental::awaitable_operators;

locks::Locked<std::optional<Memory>> LAST;

namespace {

constexpr std::string_view offline_change = "Offline. Change it when you're back online.";
constexpr std::string_view sign_in_to_share = "Sign in to share";

// Database work of these operations runs on the blocking pool, never on a run-time worker.
template <class F>
auto off(const Context& core, F job) {
  return runtime::spawn_blocking(*core.pool, std::move(job));
}

std::string code_of(const json::value& answer) { return text_at(answer, "error").value_or(""); }

// The address of the first record marked as this person's own; none without one.
std::optional<std::string> own_address(const json::value& answer) {
  const json::value* list = member_of(answer, "members");
  if (!list || !list->is_array()) return std::nullopt;
  for (const json::value& record : list->as_array())
    if (is_you(record)) return text_at(record, "email");
  return std::nullopt;
}

asio::awaitable<Result<void>> film_of_account(const Context& core, const std::string& project_id) {
  co_return co_await off(core, [&core, &project_id] { return shared_film(core.db, project_id); });
}

// The same check and the signed-in person's id, read in one trip to the pool.
struct FilmAndUser {
  Result<void> film = success();
  Result<std::string> user = std::string();
};

asio::awaitable<FilmAndUser> film_and_user(const Context& core, const std::string& project_id) {
  co_return co_await off(core, [&core, &project_id] {
    FilmAndUser out;
    out.film = shared_film(core.db, project_id);
    if (out.film) out.user = reads::current_user(core.db);
    return out;
  });
}

asio::awaitable<std::string> refused_async(const Context& core, const std::string& project_id,
                                           const json::value& answer, const std::string& who) {
  co_return co_await off(core, [&] { return refused(core, project_id, answer, who); });
}

void announce(const Context& core, const std::string& project_id) {
  core.hub.send(hub::events::ProjectContextChanged{project_id});
  if (core.poke) core.poke();
}

}  // namespace

const json::value* member_of(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(boost::json::string_view(key.data(), key.size()));
}

std::optional<std::string> text_at(const json::value& v, std::string_view key) {
  const json::value* m = member_of(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

bool is_you(const json::value& record) {
  const json::value* you = member_of(record, "you");
  return you && you->is_bool() && you->as_bool();
}

asio::awaitable<Result<std::string>> user_of(const Context& core) {
  co_return co_await off(core, [&core] { return reads::current_user(core.db); });
}

asio::awaitable<Asking> ask(const Context& core, std::string method, std::string path,
                            std::optional<json::value> body) {
  if (!core.engine) co_return Asked{Asked::Offline{}};
  routing::RespOrStop answer = co_await core.engine->request(std::move(method), std::move(path), std::move(body));
  if (const auto* stop = std::get_if<routing::Stop>(&answer)) {
    if (stop->kind == routing::Stop::Kind::sign_in) co_return Asked{Asked::SignIn{}};
    co_return Asked{Asked::Offline{}};
  }
  auto& resp = std::get<routing::Resp>(answer);
  if (resp.status == 200) co_return std::move(resp.body);
  const bool refusal = resp.status >= 400 && resp.status <= 499 && resp.status != 401 && resp.status != 408 &&
                       resp.status != 429;
  if (!refusal) co_return Asked{Asked::Offline{}};
  co_return Asked{Asked::Refused{std::move(resp.body)}};
}

std::string path_id(std::string_view project_id) {
  std::string out;
  for (char c : project_id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') out += c;
  return out;
}

std::string path(std::string_view project_id, std::string_view suffix) {
  return fmt::format("/v1/projects/{}/members{}", path_id(project_id), suffix);
}

namespace {

// Keeps a copy of `value` and hands back the copy it replaces, if any, for the caller to drop.
// The kept copy has an arena of its own: made without a call to the allocator per record, and
// dropped at once. It is made outside the lock, and the one it replaces leaves it unreleased.
// (Moving constructs in place; assigning or swapping across arenas would copy.)
Memory::node_type keep(std::string_view user, std::string_view key, const json::value& value) {
  json::value kept(value, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  std::pair<std::string, std::string> at{std::string(user), std::string(key)};
  Memory::node_type replaced;
  auto memory = LAST.locked();
  if (!*memory) memory->emplace();
  if (auto it = (*memory)->find(at); it != (*memory)->end()) replaced = (*memory)->extract(it);
  (*memory)->emplace(std::move(at), std::move(kept));
  return replaced;
}

}  // namespace

void remember(std::string_view user, std::string_view key, const json::value& value) {
  keep(user, key, value);  // the copy it replaced is dropped here
}

std::optional<json::value> last(std::string_view user, std::string_view key) {
  auto memory = LAST.locked();
  if (!*memory) return std::nullopt;
  auto it = (*memory)->find(std::pair<std::string, std::string>(user, key));
  if (it == (*memory)->end()) return std::nullopt;
  // A copy of its own: an arena is for one thread at a time, and the caller may change it.
  return json::value(it->second, boost::json::storage_ptr());
}

void forget(std::string_view user, std::string_view key) {
  auto memory = LAST.locked();
  if (*memory) (*memory)->erase(std::pair<std::string, std::string>(user, key));
}

asio::awaitable<bool> is_me(const Context& core, std::string project_id, std::string address) {
  auto user = co_await user_of(core);
  if (!user) co_return false;
  auto answer = last(user.value(), project_id);
  if (!answer) co_return false;
  const json::value* list = member_of(*answer, "members");
  if (!list || !list->is_array()) co_return false;
  const std::string_view wanted = text::trim(address);
  for (const json::value& record : list->as_array()) {
    auto email = text_at(record, "email");
    if (is_you(record) && email && text::nocase_equal(*email, wanted)) co_return true;
  }
  co_return false;
}

namespace {

// The text of a string member, borrowed from the record; none when it isn't one.
std::optional<std::string_view> text_in(const json::value& record, std::string_view key) {
  const json::value* m = member_of(record, key);
  if (!m || !m->is_string()) return std::nullopt;
  const boost::json::string& text = m->get_string();
  return std::string_view(text.data(), text.size());
}

}  // namespace

asio::awaitable<void> faces(const Context& core, json::array& records, const Looks* ahead) {
  // Every record with a user id is looked at; one with the server's address may be fetched too.
  // The ids and addresses are borrowed: the records stay as they are until the look is done.
  // Each record's id and address are found once, for the look and for the rewrite after it.
  struct Found {
    json::object* record = nullptr;
    const boost::json::string* user = nullptr;  // none: not looked at
    json::value* url = nullptr;
  };
  std::vector<Found> found;
  found.reserve(records.size());
  FaceViews pairs;
  pairs.reserve(records.size());
  for (json::value& record : records) {
    if (!record.is_object()) continue;
    Found f{&record.as_object()};
    if (json::value* user = f.record->if_contains("user_id"); user && user->is_string()) f.user = &user->get_string();
    f.url = f.record->if_contains("photo_url");
    if (f.user) {
      std::string_view url;
      if (f.url && f.url->is_string()) url = std::string_view(f.url->get_string().data(), f.url->get_string().size());
      pairs.emplace_back(std::string_view(f.user->data(), f.user->size()), url);
    }
    found.push_back(f);
  }
  const std::vector<bool> here = co_await fetch_photos_here(core.db, *core.pool, core.ca_file, std::move(pairs), ahead);
  std::size_t next = 0;
  for (Found& f : found) {
    if (!f.user || !here[next++]) {
      (*f.record)["photo_url"] = nullptr;
      continue;
    }
    const std::string ours = photo_url(std::string_view(f.user->data(), f.user->size()));
    if (f.url && f.url->is_string()) {
      // The server's address is written over in place, the record's keys untouched: most often
      // its buffer holds ours.
      f.url->get_string() = boost::json::string_view(ours.data(), ours.size());
      continue;
    }
    // After the id's last use: adding the key may move the record's members.
    (*f.record)["photo_url"] = boost::json::string_view(ours.data(), ours.size());
  }
}

namespace {

asio::awaitable<void> photos_of(const Context& core, json::value& answer, const Looks* ahead = nullptr) {
  if (!answer.is_object()) co_return;
  json::object& o = answer.as_object();
  if (json::value* list = o.if_contains("members"); list && list->is_array())
    co_await faces(core, list->as_array(), ahead);
  if (json::value* space = o.if_contains("workspace"); space && space->is_object()) {
    if (json::value* list = space->as_object().if_contains("faces"); list && list->is_array())
      co_await faces(core, list->as_array(), ahead);
  }
}

// The user ids of the remembered list's members and faces, read under the lock.
std::vector<std::string> remembered_users(std::string_view user, std::string_view key) {
  std::vector<std::string> out;
  auto memory = LAST.locked();
  if (!*memory) return out;
  auto it = (*memory)->find(std::pair<std::string, std::string>(user, key));
  if (it == (*memory)->end()) return out;
  auto add = [&out](const json::value* list) {
    if (!list || !list->is_array()) return;
    for (const json::value& record : list->as_array())
      if (auto id = text_in(record, "user_id")) out.emplace_back(*id);
  };
  add(member_of(it->second, "members"));
  if (const json::value* space = member_of(it->second, "workspace")) add(member_of(*space, "faces"));
  return out;
}

// The photos of the people in the list remembered for this person and film, looked at on the
// pool; the ids are read there too, so the request beside it isn't held up by them. It only
// saves time: a look that fails leaves the answer's faces to be looked at as they come, and
// never throws, which would end the request it runs beside.
asio::awaitable<Looks> look_ahead(const Context& core, const Result<std::string>& user,
                                 const std::string& project_id) {
  if (!user) co_return Looks{};
  auto look = [&core, &user, &project_id]() -> Looks {
    try {
      const std::vector<std::string> users = remembered_users(user.value(), project_id);
      if (users.empty()) return {};
      return look_at_photos(core.db, *core.pool, users);
    } catch (...) {
      spdlog::debug("people: couldn't look at the photos ahead");
      return {};
    }
  };
  co_return co_await off(core, look);
}

// The copy a new list replaced, dropped on the pool: releasing its arena needn't hold up the
// answer. Dropped here when the pool can't take it.
void drop_later(const Context& core, Memory::node_type replaced) {
  if (replaced.empty()) return;
  auto node = std::make_shared<Memory::node_type>(std::move(replaced));
  try {
    core.pool->submit([node]() mutable { node.reset(); });
  } catch (...) {
    spdlog::debug("people: the replaced list is dropped in place");
  }
}

}  // namespace

asio::awaitable<json::value> take(const Context& core, std::string project_id, json::value answer) {
  co_await photos_of(core, answer);
  if (auto user = co_await user_of(core)) remember(user.value(), project_id, answer);
  co_return answer;
}

asio::awaitable<Result<json::value>> members(const Context& core, std::string project_id) {
  // The person is read with the film's check: the list needs no other trip to the database.
  FilmAndUser checked = co_await film_and_user(core, project_id);
  if (!checked.film) co_return checked.film.error();
  // While the list is asked for, the photos of the people it held last time are looked at: the
  // answer then waits only for the looks at anyone new.
  auto [asked, ahead] =
      co_await (ask(core, "GET", path(project_id, ""), std::nullopt) && look_ahead(core, checked.user, project_id));
  if (auto* answer = std::get_if<json::value>(&asked)) {
    co_await photos_of(core, *answer, &ahead);
    if (checked.user) drop_later(core, keep(checked.user.value(), project_id, *answer));
    co_return std::move(*answer);
  }
  const Asked& why = std::get<Asked>(asked);
  if (why.offline()) {
    if (checked.user)
      if (auto kept = last(checked.user.value(), project_id)) co_return std::move(*kept);
    co_return Error::rejected("Offline");
  }
  if (const auto* refusal = why.refused()) co_return Error::rejected(co_await refused_async(core, project_id, refusal->body, ""));
  co_return Error::rejected(std::string(sign_in_to_share));
}

asio::awaitable<Result<json::value>> change(const Context& core, std::string project_id, json::value request,
                                            std::string suffix) {
  if (auto film = co_await film_of_account(core, project_id); !film) co_return film.error();
  const std::string address =
      quorvella_base::unicode::to_lower(text::trim(text_at(request, "email").value_or("")));
  if (suffix.empty() && co_await is_me(core, project_id, address)) co_return Error::rejected("That's you.");
  Asking asked = co_await ask(core, "POST", path(project_id, suffix), std::move(request));
  if (auto* answer = std::get_if<json::value>(&asked)) {
    json::value taken = co_await take(core, project_id, std::move(*answer));
    announce(core, project_id);
    co_return taken;
  }
  const Asked& why = std::get<Asked>(asked);
  if (why.offline()) co_return Error::rejected(std::string(offline_change));
  if (const auto* refusal = why.refused())
    co_return Error::rejected(co_await refused_async(core, project_id, refusal->body, address));
  co_return Error::rejected(std::string(sign_in_to_share));
}

asio::awaitable<Result<void>> leave(const Context& core, std::string project_id) {
  if (auto film = co_await film_of_account(core, project_id); !film) co_return film.error();
  Result<bool> shared = co_await off(core, [&core, &project_id] { return shared_with_me(core.db, project_id); });
  if (!shared) co_return shared.error();
  if (!shared.value()) co_return Error::rejected(refusal("owner"));
  auto user = co_await user_of(core);
  if (!user) co_return user.error();

  // The address to remove; none once the server says the person is out already. An empty one
  // removes nobody, so it is never taken as the person's own: the server is asked, and a blank
  // address there too is no membership this computer can end.
  std::optional<std::string> address;
  bool out_already = false;
  if (auto kept = last(user.value(), project_id)) address = own_address(*kept);
  if (address && address->empty()) address.reset();
  if (!address) {
    Asking asked = co_await ask(core, "GET", path(project_id, ""), std::nullopt);
    if (auto* answer = std::get_if<json::value>(&asked)) {
      json::value taken = co_await take(core, project_id, std::move(*answer));
      address = own_address(taken);
      if (!address || address->empty()) co_return Error::rejected(refusal("no_member"));
    } else if (const auto* refused_list = std::get<Asked>(asked).refused()) {
      const std::string code = code_of(refused_list->body);
      if (code != "not_member" && code != "not_found")
        co_return Error::rejected(co_await refused_async(core, project_id, refused_list->body, ""));
      out_already = true;
    } else if (std::get<Asked>(asked).offline()) {
      co_return Error::rejected(std::string(offline_change));
    } else {
      co_return Error::rejected(std::string(sign_in_to_share));
    }
  }
  if (!out_already) {
    json::object body;
    body["email"] = *address;
    Asking asked = co_await ask(core, "POST", path(project_id, "/remove"), json::value(std::move(body)));
    if (const auto* why = std::get_if<Asked>(&asked)) {
      if (const auto* refused_remove = why->refused()) {
        const std::string code = code_of(refused_remove->body);
        if (code != "not_member" && code != "not_found" && code != "no_member")
          co_return Error::rejected(co_await refused_async(core, project_id, refused_remove->body, *address));
      } else if (why->offline()) {
        co_return Error::rejected(std::string(offline_change));
      } else {
        co_return Error::rejected(std::string(sign_in_to_share));
      }
    }
  }
  if (auto marked = co_await off(core, [&core, &user, &project_id] { return left(core.db, user.value(), project_id); });
      !marked)
    co_return marked.error();
  forget(user.value(), project_id);
  announce(core, project_id);
  co_return success();
}

std::string refused(const Context& core, std::string_view project_id, const json::value& answer, std::string_view who) {
  std::optional<std::string> name;
  {
    auto reader = core.db.read();
    auto read = reader->query_optional<std::optional<std::string>>("SELECT name FROM projects WHERE id = ?1", project_id);
    if (read && read.value() && *read.value()) name = **read.value();
  }
  auto shared = shared_with_me(core.db, project_id);
  return said(answer, who, name, shared && shared.value());
}

std::string said(const json::value& answer, std::string_view who, const std::optional<std::string>& name, bool shared) {
  const std::string code = code_of(answer);
  if ((code == "not_found" || code == "not_member") && shared)
    return fmt::format("{} is no longer shared with you", name.value_or("This film"));
  if (code == "not_allowed") {
    const auto why = text_at(answer, "why");
    if (why == "full_access") return "Only the owner can change Full access.";
    if (why == "workspace")
      return fmt::format("To give them less, change it in {}.", text_at(answer, "workspace").value_or("the workspace"));
    return refusal(code);
  }
  if (code == "already_member") {
    if (is_you(answer)) return "That's you.";
    std::string person(who);
    if (auto full = text_at(answer, "name")) {
      std::string words = text::squeeze(*full);
      if (!words.empty()) person = words.substr(0, words.find(' '));
    }
    if (auto role = text_at(answer, "role"))
      return fmt::format("{} is already in this film, with {}.", person, access_label(*role));
    return fmt::format("{} is already in this film.", person);
  }
  if (code == "already_invited") return fmt::format("{} is already invited.", who);
  return refusal(code);
}

std::string refusal(std::string_view code) {
  static const std::map<std::string_view, std::string_view> sentences{
      {"owner", "The owner can't be changed"},
      {"bad_role", "That access isn't available"},
      {"view_only", "You can view this film"},
      {"bad_email", "That isn't an email address"},
      {"no_member", "They're not in this film"},
      {"not_found", "That film no longer exists"},
      {"not_allowed", "Only people with full access can share"},
      {"not_in_studio", "Only people in the studio can be added"},
  };
  auto it = sentences.find(code);
  return std::string(it != sentences.end() ? it->second : "Couldn't change it. Try again.");
}

std::string_view access_label(std::string_view role) {
  if (role == "owner") return "Owner";
  if (role == "admin") return "Full access";
  if (role == "editor") return "Can edit";
  return "Can view";
}

}  // namespace quorvella_core::sharing
