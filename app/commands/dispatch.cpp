/*
 * Takes a page call by name, finds its entry in the table and gets it answered off the calling
 * thread; only an unknown name is answered on the spot. A body whose core is registered goes
 * straight to the blocking pool through run_body(). Other calls start run() on the run-time, which
 * fetches the row's shared object, answers with an error if it is absent, and then hands a body to
 * the pool or awaits a task. The page's callback travels along inside a Once, moved from owner to
 * owner, so that whichever holds it last answers.
 */
#include "app/commands/dispatch.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/startup/core.hpp"
#include "app/update/updates.hpp"
#include "base/ascii.hpp"
#include "core/account/account.hpp"
#include "core/error/error.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"

namespace quorvella_app::commands {

namespace json = boost::json;
namespace outcome = quorvella_base::outcome;
namespace sync = quorvella_core::sync;

// Shared by the dispatcher and its running tasks, so a task can outlive the dispatcher. The
// run-time and the table are held by reference and must outlive both.
struct Dispatcher::Context {
  quorvella_core::runtime::Runtime& runtime;
  std::function<platform::State*()> state;
  Services services;
  const Table& table;
};

namespace {

// The page's answer, given once: a task that ends without one (its run-time stopped, its frame
// destroyed) still answers, so the page's call and its write queue never wait for ever.
class Once {
 public:
  explicit Once(platform::PageCallback answer) : answer_(std::move(answer)) {}
  // A moved-from optional still holds a value, so the source is reset by hand. Without that its
  // destructor would answer the call a second time with an error.
  Once(Once&& other) noexcept : answer_(std::move(other.answer_)) { other.answer_.reset(); }
  Once& operator=(Once&&) = delete;
  Once(const Once&) = delete;
  // Does nothing once give() has answered or the callback has moved on to another Once.
  ~Once() {
    if (!answer_) return;
    spdlog::error("a command's work stopped: {}", "its task ended without an answer");
    answer_->error(std::string(went_wrong));
  }

  void give(const JsonAnswer& reply) {
    if (!answer_) return;
    if (reply) {
      answer_->value(reply.value());
    } else {
      answer_->error(reply.error().text);
    }
    // Emptying the optional marks the call as answered: a second give() returns early and the
    // destructor stays quiet.
    answer_.reset();
  }

 private:
  std::optional<platform::PageCallback> answer_;
};

// The field tells which object was absent: run() passes `s` for the core, `a` for the account and
// `updates` for the updater.
std::string not_managed(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
                     field, command);
}

// Asio's co_spawn wants a value it can default-construct, which a reply isn't.
asio::awaitable<std::optional<JsonAnswer>> boxed(asio::awaitable<JsonAnswer> task) {
  co_return co_await std::move(task);
}

asio::awaitable<JsonAnswer> work(const Entry& entry, Args& args, Ctx& ctx) {
  const Handler& h = *entry.handler;
  // Only the awaited form gets the origin `you` here. The other task forms run without one, and a
  // task that needs it for pool work gets it through blocking().
  if (entry.row->form == Form::awaited) {
    std::optional<JsonAnswer> got = co_await sync::scope(sync::you, boxed(h.task(args, ctx)));
    co_return std::move(*got);
  }
  co_return co_await h.task(args, ctx);
}

// A blocking body answers from its pool thread, one hop fewer than resuming the task first.
void run_body(quorvella_core::runtime::BlockingPool& pool, Body body, std::shared_ptr<const api::Core> core, Args args,
              Once once) {
  // The job owns the core, the arguments and the callback, because the caller returns before it
  // runs. It is mutable since the body takes Args by non-const reference, and move-only since Once
  // can't be copied.
  auto job = [body, core = std::move(core), args = std::move(args), once = std::move(once)]() mutable {
    // Set to the failure first, so a body that throws leaves a reply to give after the catch.
    JsonAnswer reply = outcome::failure(api::Sentence{std::string(went_wrong)});
    try {
      reply = sync::as_origin(sync::you, [&] { return body(args, *core); });
    } catch (...) {
      spdlog::error("a command's work stopped: {}", *quorvella_core::Error::from_exception().text());
    }
    once.give(reply);
  };
  pool.submit(std::move(job));
}

// Asked afresh on each call, since the shell may come into being after the dispatcher; null when
// no such function was given.
platform::State* state_of(const Dispatcher::Context& self) { return self.state ? self.state() : nullptr; }

// The registered core, or none while the shell or the composition root has not registered it.
std::shared_ptr<const api::Core> core_of(platform::State* state) {
  std::shared_ptr<Core> registered = state != nullptr ? state->get<Core>() : nullptr;
  return registered ? registered->engines : nullptr;
}

// The registered account, likewise. Fetched in a function of its own.
std::shared_ptr<quorvella_core::account::Account> account_of(platform::State* state) {
  return state != nullptr ? state->get<quorvella_core::account::Account>() : nullptr;
}

// Arguments come by value so that they live in the coroutine's frame; a reference to a local of
// call() would dangle after the first suspension. `entry` is a bare pointer into the table.
asio::awaitable<void> run(std::shared_ptr<const Dispatcher::Context> self, const Entry* entry, Args args, Once once) {
  const Row& row = *entry->row;
  std::shared_ptr<const api::Core> core;
  platform::State* state = state_of(*self);
  if (row.shared == Shared::core) {
    core = core_of(state);
    if (!core) {
      once.give(outcome::failure(api::Sentence{not_managed("s", row.name)}));
      co_return;
    }
  }
  std::shared_ptr<quorvella_core::account::Account> account;
  if (row.shared == Shared::account) {
    account = account_of(state);
    if (!account) {
      once.give(outcome::failure(api::Sentence{not_managed("a", row.name)}));
      co_return;
    }
  }
  // Only checks that the updater is registered. Ctx has no field for it, so a handler has to reach
  // it through ctx.state.
  if (row.shared == Shared::updates && (state == nullptr || !state->get<update::Updates>())) {
    once.give(outcome::failure(api::Sentence{not_managed("updates", row.name)}));
    co_return;
  }
  if (entry->handler->body != nullptr) {
    // Reached when a row pairs a body with a shared object other than the core: such a body has no
    // core to run on.
    if (!core) {
      spdlog::error("a command's work stopped: {} runs on the core but fetched none", row.name);
      once.give(outcome::failure(api::Sentence{std::string(went_wrong)}));
      co_return;
    }
    run_body(self->runtime.blocking(), entry->handler->body, std::move(core), std::move(args), std::move(once));
    co_return;
  }
  // ctx and args stay in this frame while the task is awaited, which is why handlers can take both
  // by reference.
  Ctx ctx{row.name, std::move(core), std::move(account), self->runtime, state, self->services};
  JsonAnswer reply = outcome::failure(api::Sentence{std::string(went_wrong)});
  try {
    reply = co_await work(*entry, args, ctx);
  } catch (...) {
    spdlog::error("a command's work stopped: {}", *quorvella_core::Error::from_exception().text());
  }
  once.give(reply);
}

}  // namespace

std::string not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

Dispatcher::Dispatcher(quorvella_core::runtime::Runtime& runtime, std::function<platform::State*()> state,
                       Services services, const Table& table)
    : context_(std::make_shared<const Context>(Context{runtime, std::move(state), std::move(services), table})) {}

void Dispatcher::invoke(std::string_view command, const json::value& args, platform::PageCallback answer) {
  call(command, Payload(std::in_place_type<json::value>, args), std::move(answer));
}

void Dispatcher::invoke_bytes(std::string_view command, const platform::Headers& headers, platform::Bytes body,
                              platform::PageCallback answer) {
  api::RawRequest raw;
  // Names are lower-cased here so that later lookups needn't care how the page wrote them:
  // `Content-Type` is stored as `content-type`.
  for (const auto& [name, value] : headers) raw.headers.emplace(quorvella_base::ascii::lower(name), value);
  raw.body = std::move(body);
  call(command, Payload(std::in_place_type<api::RawRequest>, std::move(raw)), std::move(answer));
}

void Dispatcher::call(std::string_view command, Payload payload, platform::PageCallback answer) {
  const Entry* entry = context_->table.find(command);
  if (entry == nullptr) {
    answer.error(not_found(command));
    return;
  }
  // A blocking body needs nothing of the run-time: it goes to the pool at once, which saves the
  // task and a hop through a run-time worker. Every other call starts its task on the run-time.
  if (entry->handler->body != nullptr && entry->row->shared == Shared::core) {
    // Payload and answer are moved only inside this branch. With no core registered both are still
    // whole below, and run() gives the `not managed` error.
    if (std::shared_ptr<const api::Core> core = core_of(state_of(*context_))) {
      run_body(context_->runtime.blocking(), entry->handler->body, std::move(core),
               Args(entry->row->name, std::move(payload)), Once(std::move(answer)));
      return;
    }
  }
  // The task gets its own share of context_. Detached means nobody sees a throw that escapes
  // run(); the Once in its frame still answers.
  asio::co_spawn(context_->runtime.executor(),
                 run(context_, entry, Args(entry->row->name, std::move(payload)), Once(std::move(answer))),
                 asio::detached);
}

}  // namespace quorvella_app::commands
