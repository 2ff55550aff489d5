// Renewing the session: the access token is due at four fifths of its lifetime; renewals run one
// at a time under `refresh_lock`, and the generation keeps callers that waited from renewing again.

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

namespace {

// The cap on the doubling wait: after a success, failures in a row wait 5, 10, 20, 40, 80, 160 and
// then 300 seconds.
constexpr auto longest_delay = std::chrono::seconds(300);
constexpr auto first_delay = std::chrono::seconds(5);

// Null both for a missing key and for a value that isn't a string. The pointer reaches into `o`
// and lives no longer than it.
const boost::json::string* text_at(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

Renewal renewal(Renewal::Kind kind, std::string token = {}) { return Renewal{kind, std::move(token)}; }

}  // namespace

// Seconds. A missing, negative, fractional or non-numeric "expires_in" counts as 900; zero is
// taken as it stands.
std::uint64_t token_life(const json::object& answer) {
  constexpr std::uint64_t default_life = 900;
  const json::value* v = answer.if_contains("expires_in");
  if (v == nullptr) return default_life;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return default_life;
}

// Either a final answer or the generation seen under the lock, which the caller passes to
// `refresh`. A missing token and one that has reached `refresh_at` both lead to a renewal.
std::variant<Renewal, std::uint64_t> Account::settled_token() {
  // Read before the lock, which every request's headers take.
  const db::Instant now = db::clock_now();
  auto g = state_.locked();
  if (g->phase == Phase::ended) return renewal(Renewal::Kind::ended);
  // With a refresh token at hand these two phases aren't final: the call falls through and a
  // renewal is tried.
  if ((g->phase == Phase::signed_out || g->phase == Phase::waiting) && !g->refresh_token)
    return renewal(Renewal::Kind::not_signed_in);
  if (g->access_token && now < g->refresh_at) return renewal(Renewal::Kind::token, *g->access_token);
  return g->generation;
}

asio::awaitable<Renewal> Account::current_token() {
  auto settled = settled_token();
  if (auto* r = std::get_if<Renewal>(&settled)) co_return std::move(*r);
  co_return co_await refresh(std::get<std::uint64_t>(settled));
}

asio::awaitable<Renewal> Account::refresh(std::uint64_t seen) {
  auto guard = co_await refresh_lock_.lock();
  std::string token;
  std::string email;
  bool unpersisted = false;
  {
    auto g = state_.locked();
    // Another caller renewed while this one waited for the lock. If two callers saw generation 7,
    // the first renews and makes it 8; the second finds 8 and takes that token without a request.
    if (g->generation != seen && g->access_token) co_return renewal(Renewal::Kind::token, *g->access_token);
    if (g->phase == Phase::ended) co_return renewal(Renewal::Kind::ended);
    if (!g->refresh_token || !g->user) co_return renewal(Renewal::Kind::not_signed_in);
    // Copied out because the state lock is released before the first wait below.
    token = *g->refresh_token;
    email = g->user->email;
    unpersisted = g->unpersisted;
  }
  // The blocking jobs hold only pointers into this frame, which `self` keeps alive.
  auto self = shared_from_this();
  Account* me = this;
  // The last renewed token hasn't been stored yet, so the save is tried again before another
  // renewal. If it fails again, the session is signed out at the server and ended here. The
  // sign-out's answer is ignored, so the local end doesn't depend on the network.
  if (unpersisted) {
    auto save = [me] { return me->persist(); };
    const bool saved = co_await runtime::spawn_blocking(*pool_, save);
    if (!saved) {
      spdlog::warn("the keyring still refuses the renewed sign-in: it ends here");
      json::value body = json::object{};
      body.as_object().emplace("refresh_token", boost::json::string_view(token));
      std::string path = "/v1/auth/signout";
      (void)co_await call(std::move(path), std::move(body), std::nullopt);
      auto end = [me, e = &email] { me->ended(*e); };
      co_await runtime::spawn_blocking(*pool_, end);
      co_return renewal(Renewal::Kind::ended);
    }
  }

  // Runs on the pool because it reads a file. A registry without a device id sends an empty
  // string.
  auto read = [me] { return folders::Registry::load(me->root_).device.value_or(""); };
  const std::string device = co_await runtime::spawn_blocking(*pool_, read);
  json::value body = json::object{};
  body.as_object().emplace("device_id", boost::json::string_view(device));
  body.as_object().emplace("refresh_token", boost::json::string_view(token));
  std::string path = "/v1/auth/refresh";
  const Call answer = co_await call(std::move(path), std::move(body), std::nullopt);

  if (answer.kind == Call::Kind::ok) {
    const json::object* o = answer.body.if_object();
    const boost::json::string* access = o != nullptr ? text_at(*o, "access_token") : nullptr;
    const boost::json::string* refresh_token = o != nullptr ? text_at(*o, "refresh_token") : nullptr;
    // Both tokens are needed: with either missing, the state stays as it was and the caller is
    // told to try later.
    if (access == nullptr || refresh_token == nullptr) co_return renewal(Renewal::Kind::later);
    const json::object* user = o->contains("user") ? o->at("user").if_object() : nullptr;
    const std::string fresh(*access);
    const db::Instant due = refresh_at(token_life(*o));
    set([&](State& s) {
      if (s.user && user != nullptr) {
        // A name or picture that is absent or null in the answer leaves the stored one unchanged.
        if (const boost::json::string* n = text_at(*user, "name")) s.user->name = std::string(*n);
        if (const boost::json::string* p = text_at(*user, "picture")) s.user->picture_url = std::string(*p);
      }
      // The refresh token is replaced together with the access token, and the raised generation
      // tells callers queued on `refresh_lock_` that theirs is out of date.
      s.refresh_token = std::string(*refresh_token);
      s.access_token = fresh;
      s.refresh_at = due;
      s.generation += 1;
      s.online = true;
      s.phase = Phase::signed_in;
      s.next_try.reset();
      s.retry_delay = first_delay;
    });
    // A failed save doesn't fail this renewal, since the new token already works from memory; the
    // next renewal checks `unpersisted` first.
    auto save = [me] { (void)me->persist(); };
    co_await runtime::spawn_blocking(*pool_, save);
    co_return renewal(Renewal::Kind::token, fresh);
  }
  // Only a 401 ends the session. Other refusals and failed calls fall through to the retry below
  // and keep the refresh token.
  if (answer.kind == Call::Kind::refused && answer.status == 401) {
    const json::object* o = answer.body.if_object();
    const boost::json::string* error = o != nullptr ? text_at(*o, "error") : nullptr;
    spdlog::info("the sign-in ended: {}", error != nullptr ? std::string_view(*error) : std::string_view("?"));
    auto end = [me, e = &email] { me->ended(*e); };
    co_await runtime::spawn_blocking(*pool_, end);
    co_return renewal(Renewal::Kind::ended);
  }
  const db::Instant now = db::clock_now();
  set([now](State& s) {
    s.online = false;
    // Uses the current delay before doubling it, so the first failure after a success waits 5
    // seconds, not 10.
    s.next_try = now + s.retry_delay;
    s.retry_delay = std::min(s.retry_delay * 2, longest_delay);
  });
  co_return renewal(Renewal::Kind::later);
}

}  // namespace quorvella_core::account
