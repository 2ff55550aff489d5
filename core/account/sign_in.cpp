// The browser sign-in: the authorization page opened in the browser, the code it sends back to
// the loopback listener traded for a session at the service, and the waiting flow in a slot of
// its own, which a cancel, a password sign-in or a newer browser sign-in takes out.
//
// Each sign-in has a number. The one that set "waiting" last is named in the state, and the slot
// names the one whose flow it holds, so a sign-in ending late never undoes a newer one's phase
// or takes its flow.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "core/account/account.hpp"
#include "core/account/loopback.hpp"
#include "core/account/oauth.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

namespace {

// The token exchange, run beside the waiting sign-in so a cancel can leave it: its outcome, and
// whether nobody waits for it any more.
struct Exchange {
  std::mutex mutex;
  std::optional<Call> outcome;
  bool abandoned = false;
};

// A session the service made for a sign-in that was cancelled meanwhile is ended rather than
// left live.
asio::awaitable<void> revoke(std::shared_ptr<Account> account, Call outcome) {
  const json::object* o = outcome.body.if_object();
  const json::value* token = o != nullptr ? o->if_contains("refresh_token") : nullptr;
  if (outcome.kind != Call::Kind::ok || token == nullptr || !token->is_string()) co_return;
  json::object body;
  body.emplace("refresh_token", token->get_string());
  std::string signout = "/v1/auth/signout";
  (void)co_await account->call(std::move(signout), json::value(std::move(body)), std::nullopt);
}

asio::awaitable<void> exchanging(std::shared_ptr<Account> account, json::value body, std::shared_ptr<Exchange> out,
                                 std::shared_ptr<runtime::Notice> bell) {
  std::string path = "/v1/auth/google";
  Call outcome = co_await account->call(std::move(path), std::move(body), std::nullopt);
  bool abandoned = false;
  {
    std::lock_guard g(out->mutex);
    abandoned = out->abandoned;
    if (!abandoned) out->outcome = outcome;
  }
  bell->fire();
  if (abandoned) co_await revoke(std::move(account), std::move(outcome));
}

}  // namespace

void Account::cancel() {
  std::optional<Flow> flow;
  {
    auto g = slot_.locked();
    flow = std::move(g->flow);
    g->flow.reset();
  }
  if (flow) flow->cancel.cancel();
}

void Account::reopen(const Opener& open) {
  std::optional<std::string> url;
  if (auto g = slot_.locked(); g->flow) url = g->flow->authorize_url;
  if (url && open) open(*url);
}

asio::awaitable<Account::Ending> Account::sign_in(Opener open) {
  cancel();
  const oauth::Pkce pkce = oauth::pkce();
  const std::string state = oauth::random(32);
  const std::string nonce = oauth::random(32);
  auto listening = oauth::listen(state);
  if (!listening) co_return fmt::format("Couldn't start signing in ({})", listening.error());
  // Declared first of what follows, so it goes last: the listener stops once all else is done.
  std::optional<oauth::Loopback> loop(std::move(listening).value());
  const std::string redirect = loop->redirect_uri();

  std::optional<std::string> hint;
  {
    auto g = state_.locked();
    const Phase at = g->phase == Phase::waiting ? g->fallback : g->phase;
    if (at == Phase::ended && g->user) hint = g->user->email;
  }
  const std::string url =
      oauth::authorize_url(config_.authorize, config_.client_id, redirect, pkce.challenge, state, nonce, hint);

  std::shared_ptr<runtime::Notice> bell = loop->hits().bell();
  auto signal = std::make_shared<CancelState>();
  signal->bell = bell;
  const std::uint64_t mine = ++sign_ins_;
  {
    auto g = slot_.locked();
    g->flow.emplace(Flow{url, CancelSender(signal)});
    g->serial = mine;
  }
  Phase fallback = Phase::signed_out;
  set([&](State& s) {
    // Replacing a waiting sign-in, this one falls back where that one would have.
    const Phase at = s.phase == Phase::waiting ? s.fallback : s.phase;
    fallback = at == Phase::ended ? Phase::ended : Phase::signed_out;
    s.phase = Phase::waiting;
    s.refused.reset();
    s.sign_in = mine;
    s.fallback = fallback;
  });
  if (open) open(url);

  auto fall_back = [&](State& s) {
    if (s.phase == Phase::waiting && s.sign_in == mine) s.phase = fallback;
  };
  auto empty_slot = [&] {
    std::optional<Flow> gone;
    auto g = slot_.locked();
    if (g->serial == mine) gone = std::move(g->flow), g->flow.reset();
  };

  const runtime::Deadline deadline = runtime::deadline_after(config_.sign_in_wait);
  std::optional<oauth::Hit> hit;
  for (;;) {
    runtime::Notice::Armed armed = bell->arm();
    if (signal->cancelled.load()) break;
    if ((hit = loop->hits().take())) break;
    if (loop->hits().closed() || std::chrono::steady_clock::now() >= deadline) break;
    (void)co_await armed.wait(deadline);
  }
  if (!hit || hit->kind != oauth::Hit::Kind::code) {
    set(fall_back);
    empty_slot();
    co_return std::optional<bool>();
  }

  auto self = shared_from_this();
  Account* me = this;
  auto describe = [me] { return me->device(); };
  auto [device_id, record] = co_await runtime::spawn_blocking(*pool_, describe);
  (void)device_id;
  json::object body;
  body.emplace("code", boost::json::string_view(hit->code));
  body.emplace("code_verifier", boost::json::string_view(pkce.verifier));
  body.emplace("device", std::move(record));
  body.emplace("nonce", boost::json::string_view(nonce));
  body.emplace("redirect_uri", boost::json::string_view(redirect));
  auto exchange = std::make_shared<Exchange>();
  asio::co_spawn(co_await asio::this_coro::executor, exchanging(self, json::value(std::move(body)), exchange, bell),
                 asio::detached);

  std::optional<Call> outcome;
  for (;;) {
    runtime::Notice::Armed armed = bell->arm();
    if (signal->cancelled.load()) break;
    {
      std::lock_guard g(exchange->mutex);
      if (exchange->outcome) {
        outcome = std::move(exchange->outcome);
        break;
      }
    }
    (void)co_await armed.wait(runtime::no_deadline);
  }
  if (!outcome) {
    // An outcome that came in beside the cancel is nobody's but this: the exchange has left.
    std::optional<Call> late;
    {
      std::lock_guard g(exchange->mutex);
      exchange->abandoned = true;
      late = std::move(exchange->outcome);
    }
    if (late) asio::co_spawn(co_await asio::this_coro::executor, revoke(self, std::move(*late)), asio::detached);
    hit->reply.set_value(oauth::Page::not_signed_in);
    set(fall_back);
    empty_slot();
    co_return std::optional<bool>();
  }

  if (outcome->kind == Call::Kind::ok) {
    auto done = co_await signed_in(std::move(outcome->body), "google");
    hit->reply.set_value(done ? oauth::Page::signed_in : oauth::Page::not_signed_in);
    // Signed in elsewhere, the phase stays "waiting" until the relaunch on the account's folder.
    if (!done) set(fall_back);
    empty_slot();
    if (!done) co_return std::move(done).error();
    co_return std::optional<bool>(done.value());
  }
  hit->reply.set_value(oauth::Page::not_signed_in);
  const json::object* o = outcome->body.if_object();
  if (outcome->kind == Call::Kind::refused && outcome->status == 403 && o != nullptr && o->contains("email")) {
    const json::value& email = o->at("email");
    std::string refused = email.is_string() ? std::string(email.get_string()) : std::string();
    set([&](State& s) {
      s.refused = std::move(refused);
      if (s.phase != Phase::waiting || s.sign_in == mine) s.phase = fallback;
      s.online = true;
    });
  } else {
    const bool online = outcome->kind == Call::Kind::refused;
    set([&](State& s) {
      s.online = online;
      fall_back(s);
    });
  }
  empty_slot();
  co_return std::optional<bool>();
}

}  // namespace quorvella_core::account
