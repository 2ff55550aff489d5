// Completing a sign-in: the answer checked, the session kept in the keyring, the account placed in
// the folder registry, and, when the program already runs on the account's folder, its rows made
// the account's and the session taken up here. Until that last step nothing of the state changes.

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "core/account/account.hpp"
#include "core/account/folders/owner.hpp"
#include "core/reads/settings.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;
namespace json = quorvella_base::json;
using Completed = quorvella_base::Outcome<bool, std::string>;

namespace {

constexpr std::string_view went_wrong = "Something went wrong. Try again.";

std::string text_or_empty(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::optional<std::string> text_or_none(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// What the registry step answers: the folder to start again on, or none to stay; else the
// sentence.
using Placed = quorvella_base::Outcome<std::optional<std::string>, std::string>;

}  // namespace

asio::awaitable<Completed> Account::signed_in(json::value answer, std::string_view method) {
  const json::object* o = answer.if_object();
  if (o == nullptr) co_return std::string(went_wrong);
  const json::value* refresh_token = o->if_contains("refresh_token");
  const json::value* access_token = o->if_contains("access_token");
  const json::value* user = o->if_contains("user");
  if (refresh_token == nullptr || !refresh_token->is_string() || access_token == nullptr ||
      !access_token->is_string() || user == nullptr)
    co_return std::string(went_wrong);
  folders::Profile profile;
  if (const json::object* u = user->if_object()) {
    profile.user_id = text_or_empty(*u, "id");
    profile.email = quorvella_base::unicode::to_lower(text_or_empty(*u, "email"));
    profile.name = text_or_none(*u, "name");
    profile.picture_url = text_or_none(*u, "picture");
  }
  profile.sign_in = std::string(method);
  if (profile.user_id.empty() || profile.email.empty()) co_return std::string(went_wrong);
  const std::string refresh(refresh_token->get_string());
  const std::string access(access_token->get_string());
  const std::uint64_t life = token_life(*o);

  // The blocking jobs hold only pointers into this frame (see refresh.cpp).
  auto self = shared_from_this();
  Account* me = this;
  const folders::Profile* p = &profile;
  const std::string* r = &refresh;

  // The keyring, the registry and the folder's rows, in that order, as one blocking job: each step
  // needs the one before, and every hand-over to the pool and back waits for a thread.
  auto settle = [me, p, r]() -> Placed {
    auto kept = me->secrets_->set(me->config_.session_key(p->email), stored_text(Stored{*r, *p}));
    if (!kept) {
      spdlog::warn("the keyring refused the sign-in: {}", kept.error());
      return quorvella_base::outcome::failure(
          std::string("The keyring didn't let Quorvella keep your sign-in. Allow it, then try again."));
    }
    std::string owner = "local";
    if (me->db_) {
      auto read = reads::current_user(*me->db_->read());
      if (!read) return quorvella_base::outcome::failure(read.error().to_string());
      owner = std::move(read).value();
    }
    folders::Registry registry = folders::Registry::load(me->root_);
    std::optional<std::string> elsewhere = registry.place(p->email, p->user_id, me->folder_, owner);
    registry.active[me->config_.env] = p->email;
    registry.profiles[p->email] = *p;
    if (!elsewhere) registry.last = p->email;
    if (auto saved = registry.save(me->root_); !saved)
      return quorvella_base::outcome::failure(
          fmt::format("Couldn't save your sign-in on this computer ({})", saved.error().to_string()));
    if (elsewhere || !me->db_) return quorvella_base::outcome::success(std::move(elsewhere));
    try {
      std::optional<std::string_view> name;
      if (p->name) name = *p->name;
      auto owned = folders::ensure_owner(*me->db_, p->user_id, name);
      if (!owned) return quorvella_base::outcome::failure(owned.error().to_string());
    } catch (...) {
      return quorvella_base::outcome::failure(Error::from_exception().to_string());
    }
    return quorvella_base::outcome::success(std::optional<std::string>());
  };
  Placed placed = co_await runtime::spawn_blocking(*pool_, settle);
  if (!placed) co_return std::move(placed).error();
  if (placed.value()) co_return true;

  const db::Instant due = refresh_at(life);
  set([&](State& s) {
    s.phase = Phase::signed_in;
    s.online = true;
    s.refused.reset();
    s.user = profile;
    s.refresh_token = refresh;
    s.access_token = access;
    s.refresh_at = due;
    s.generation += 1;
  });
  co_await fetch_photo();
  co_return false;
}

asio::awaitable<Account::Ending> Account::sign_in_password(std::string email, std::string password) {
  cancel();
  set([](State& s) { s.refused.reset(); });
  auto self = shared_from_this();
  Account* me = this;
  auto describe = [me] { return me->device(); };
  auto [device_id, record] = co_await runtime::spawn_blocking(*pool_, describe);
  (void)device_id;

  json::object body;
  body.emplace("device", std::move(record));
  body.emplace("email", boost::json::string_view(email));
  body.emplace("password", boost::json::string_view(password));
  // The password lives in the body alone from here, and goes with it.
  std::fill(password.begin(), password.end(), '\0');
  std::string path = "/v1/auth/password";
  std::optional<ServiceResponse> answer = co_await post(std::move(path), json::value(std::move(body)), std::nullopt);
  if (!answer) {
    (void)co_await probe();
    co_return std::string("Couldn't sign in. Try again.");
  }
  set([](State& s) { s.online = true; });
  const std::uint16_t status = answer->status;
  if (status >= 200 && status <= 299) {
    Completed done = co_await signed_in(std::move(answer->body), "password");
    if (!done) co_return std::move(done).error();
    co_return std::optional<bool>(done.value());
  }
  const json::object* o = answer->body.if_object();
  const std::string error = o != nullptr ? text_or_empty(*o, "error") : std::string();
  if (status == 401) co_return std::string("That email or password isn't right.");
  if (status == 403 && (error == "not_allowed" || error == "account_disabled")) {
    std::string refused = o != nullptr ? text_or_none(*o, "email").value_or(email) : email;
    set([&](State& s) { s.refused = std::move(refused); });
    co_return std::optional<bool>();
  }
  if (status == 429) co_return std::string("Too many tries. Try again in a few minutes.");
  co_return std::string("Couldn't sign in. Try again.");
}

}  // namespace quorvella_core::account
