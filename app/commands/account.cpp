// Sign-in and the account: the page's way into the account object, which the shell keeps beside
// the core. None of these runs under an origin; only the count of unsent changes blocks, on a job
// of its own.

#include <exception>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "app/commands/command.hpp"
#include "app/platform/opener.hpp"
#include "app/platform/shell.hpp"
#include "core/account/account.hpp"
#include "core/error/error.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_app::commands {

namespace account_room {
namespace {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;
namespace account = quorvella_core::account;

// Hands the address to the system's "open" and returns: a browser that can't be started only
// costs a warning, and a waiting sign-in can still be reopened or given up.
void open_in_browser(platform::Opener* opener, const std::string& address) {
  if (opener == nullptr) {
    spdlog::warn("couldn't open the browser: {}", "no way to open addresses here");
    return;
  }
  auto opened = opener->open(address);
  if (!opened) spdlog::warn("couldn't open the browser: {}", opened.error());
}

// The opener a sign-in keeps for as long as it waits: it owns what it opens with.
account::Account::Opener browser(const Ctx& ctx) {
  return [opener = ctx.services.opener](const std::string& address) { open_in_browser(opener.get(), address); };
}

// After a sign-in: start again on the account's folder, or bring "main" forward, or (no flag,
// nobody signed in) nothing. The window's three requests are jobs of their own, so one that
// fails doesn't keep the next from being made.
void signed_in(const Services& services, std::optional<bool> relaunch) {
  if (!relaunch) return;
  if (*relaunch) {
    if (services.relaunch) services.relaunch();
    return;
  }
  if (!services.with_window) return;
  using Step = void (platform::Window::*)();
  for (Step step : {&platform::Window::deiconify, &platform::Window::show, &platform::Window::present}) {
    services.with_window([step](platform::Window& window) {
      try {
        (window.*step)();
      } catch (...) {
        spdlog::warn("couldn't bring the window forward: {}", *quorvella_core::Error::from_exception().text());
      }
    });
  }
}

JsonAnswer view_of(account::Account& a) { return outcome::success(to_json(a.view())); }

// A sign-in's ending as the command's answer: its sentence, or the step after it and the view.
JsonAnswer ended(const Ctx& ctx, const account::Account::Ending& ending) {
  if (!ending) return outcome::failure(api::Sentence{ending.error()});
  signed_in(ctx.services, ending.value());
  return view_of(*ctx.account);
}

asio::awaitable<JsonAnswer> sign_in(Args&, Ctx& ctx) {
  account::Account::Opener open = browser(ctx);
  const account::Account::Ending ending = co_await ctx.account->sign_in(std::move(open));
  co_return ended(ctx, ending);
}

asio::awaitable<JsonAnswer> sign_in_password(Args& a, Ctx& ctx) {
  auto email = a.need<std::string>("email");
  auto password = a.need<std::string>("password");
  if (!a) co_return a.refusal();
  const account::Account::Ending ending = co_await ctx.account->sign_in_password(std::move(email), std::move(password));
  co_return ended(ctx, ending);
}

asio::awaitable<JsonAnswer> sign_in_reopen(Args&, Ctx& ctx) {
  const account::Account::Opener open = browser(ctx);
  ctx.account->reopen(open);
  co_return outcome::success(json::value(nullptr));
}

asio::awaitable<JsonAnswer> sign_in_cancel(Args&, Ctx& ctx) {
  ctx.account->cancel();
  co_return outcome::success(json::value(nullptr));
}

asio::awaitable<JsonAnswer> sign_out(Args&, Ctx& ctx) {
  co_await ctx.account->sign_out();
  co_return view_of(*ctx.account);
}

asio::awaitable<JsonAnswer> account_state(Args&, Ctx& ctx) { co_return view_of(*ctx.account); }

// Only the exact names open anything, and only a configured address.
asio::awaitable<JsonAnswer> open_account_link(Args& a, Ctx& ctx) {
  auto which = a.need<std::string>("which");
  if (!a) co_return a.refusal();
  const account::CloudConfig& config = ctx.account->config();
  const std::optional<std::string>* address = which == "privacy" ? &config.privacy
                                              : which == "terms" ? &config.terms
                                                                 : nullptr;
  if (address != nullptr && address->has_value()) open_in_browser(ctx.services.opener.get(), **address);
  co_return outcome::success(json::value(nullptr));
}

// Its own job on the pool, outside the blocking wrapper: a job that fails answers the run-time's
// text for it, not the page's general sentence.
asio::awaitable<JsonAnswer> unsaved_changes(Args&, Ctx& ctx) {
  std::optional<std::int64_t> count;
  std::string failure;
  try {
    // The job holds only a pointer: the task, which owns the account, awaits it.
    auto count_job = [a = ctx.account.get()] { return a->unsaved(); };
    count = co_await quorvella_core::runtime::spawn_blocking(ctx.runtime.blocking(), count_job);
  } catch (...) {
    failure = *quorvella_core::Error::from_exception().text();
  }
  if (!count) co_return outcome::failure(api::Sentence{failure});
  co_return outcome::success(json::value(*count));
}

constexpr Handler rows[] = {
    {"sign_in", nullptr, sign_in},
    {"sign_in_password", nullptr, sign_in_password},
    {"sign_in_reopen", nullptr, sign_in_reopen},
    {"sign_in_cancel", nullptr, sign_in_cancel},
    {"sign_out", nullptr, sign_out},
    {"account_state", nullptr, account_state},
    {"open_account_link", nullptr, open_account_link},
    {"unsaved_changes", nullptr, unsaved_changes},
};

}  // namespace
}  // namespace account_room

const std::span<const Handler> account_handlers = account_room::rows;

}  // namespace quorvella_app::commands
