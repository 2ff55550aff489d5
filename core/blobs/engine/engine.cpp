/*
 * Builds and registers the engine, carries its calls to the API server, and keeps what it
 * remembers between them: files the server lacked, files lately shown, and whether the server
 * could be reached. A path from the window becomes a film and a want in `want_of`. Calls run
 * through `call_as`, which turns transport failures and some statuses into a `Stop` and passes the
 * rest on as answers. Misses recorded by `missed` are spaced out by `later`, and `next_recheck`
 * reduces them to one time to wait for.
 */
#include "core/blobs/engine/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include "core/blobs/engines.hpp"
#include "core/blobs/wants.hpp"
#include "core/bring/window.hpp"
#include "core/db/sqlite.hpp"

namespace quorvella_core::blobs {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

// A miss is forgotten this long after it was recorded.
constexpr auto miss_life = seconds(600);

// Escapes quotes and backslashes, so the closing quote stays unambiguous: a"b comes out as "a\"b".
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Stop::debug() const {
  switch (kind) {
    case Kind::offline: return "Offline";
    case Kind::sign_in: return "SignIn";
    case Kind::update: return "Update";
    case Kind::server: return fmt::format("Server({})", status);
    case Kind::local: return fmt::format("Local({})", quoted_text(text));
  }
  return "Offline";
}

// With a permit free, the park is resumed before it is waited on, so both paths end in the same
// wait. The lock's block closes before the `co_await`; a suspended taker therefore never holds the
// mutex.
asio::awaitable<void> Permits::take() {
  auto park = std::make_shared<runtime::Park>();
  {
    std::lock_guard g(mutex_);
    if (free_ > 0) {
      --free_;
      park->resume();
    } else {
      waiters_.push_back(park);
    }
  }
  co_await runtime::Park::wait(park, runtime::no_deadline);
}

void Permits::give() {
  std::lock_guard g(mutex_);
  while (!waiters_.empty()) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    // A permit goes straight to the first waiter whose `resume` answers true, leaving `free_`
    // untouched, so a newcomer in `take` can't overtake the queue. Waiters that answer false are
    // dropped, and `free_` grows only once the queue is empty.
    if (next->resume()) return;
  }
  ++free_;
}

Engine::Engine(db::Db db, hub::Hub hub, std::shared_ptr<sync::net::Transport> transport,
               std::shared_ptr<store::Store> store, std::shared_ptr<sync::net::AccessToken> token, runtime::Runtime& rt)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      transport_(std::move(transport)),
      store_(std::move(store)),
      token_(std::move(token)),
      rt_(&rt) {}

std::shared_ptr<Engine> Engine::make(db::Db db, hub::Hub hub, std::shared_ptr<sync::net::Transport> transport,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<sync::net::AccessToken> token,
                                     runtime::Runtime& rt) {
  auto engine = std::make_shared<Engine>(std::move(db), std::move(hub), std::move(transport), std::move(store),
                                         std::move(token), rt);
  add_engine(engine, &engine->db_);
  // A download that found the disk full makes room at once, beside whatever else runs.
  std::weak_ptr<Engine> weak = engine;
  // The engine owns this callback, so capturing a shared pointer would make it own itself and
  // never be destroyed.
  engine->evict_urgently_ = [weak] {
    auto self = weak.lock();
    if (!self) return;
    // Captures nothing and takes the engine as a parameter: the coroutine frame then holds its own
    // reference until the pass ends, though the lambda object is gone long before.
    auto urgent = [](std::shared_ptr<Engine> e) -> asio::awaitable<void> {
      auto headers = co_await e->token_->headers();
      if (headers) (void)co_await e->evict(std::move(*headers), true);
    };
    asio::co_spawn(self->rt_->executor(), urgent(self), asio::detached);
  };
  return engine;
}

std::shared_ptr<Engine> engine_of(const db::Db& db) { return std::dynamic_pointer_cast<Engine>(engine_for(db)); }

asio::awaitable<Stopped<sync::net::Resp>> Engine::call(std::string path, boost::json::value body,
                                                       sync::net::Headers headers) {
  co_return co_await call_as(std::move(path), std::move(body), std::move(headers), true);
}

asio::awaitable<Stopped<sync::net::Resp>> Engine::call_as(std::string path, boost::json::value body,
                                                          sync::net::Headers headers, bool mark_offline) {
  // Path and body are copied, not moved, because the repeat after a 401 sends them again with
  // fresh headers.
  sync::net::Req req{"POST", path, body, headers};
  auto sent = co_await transport_->call(std::move(req));
  if (!sent) {
    if (mark_offline) set_halted(true);
    co_return Stop::offline();
  }
  // Any answer clears the flag, even a 500: it shows that the server was reached.
  set_halted(false);
  sync::net::Resp resp = std::move(sent.value());
  if (resp.status == 401) {
    if (!co_await token_->refresh()) co_return Stop::sign_in();
    auto fresh = co_await token_->headers();
    if (!fresh) co_return Stop::sign_in();
    sync::net::Req again{"POST", std::move(path), std::move(body), std::move(*fresh)};
    auto resent = co_await transport_->call(std::move(again));
    if (!resent) co_return Stop::offline();
    resp = std::move(resent.value());
  }
  // These checks judge the repeated answer as well as the first, so a second 401 ends in `sign_in`
  // instead of another refresh.
  if (resp.status == 401) co_return Stop::sign_in();
  if (resp.status == 426) co_return Stop::update();
  if (resp.status >= 500) co_return Stop::server(resp.status);
  co_return resp;
}

// Replaces an earlier miss of the same key, so its life and its count of tries start over, first
// due in 5 s. The notice fires after the lock's block, so a woken task doesn't find `misses_`
// still held here.
void Engine::missed(std::string_view project, const Want& want) {
  const auto at = now();
  {
    auto m = misses_.locked();
    (*m)[key_of(project, want)] = Miss{std::string(project), want, at, at + seconds(5), 0};
  }
  wake_.fire();
}

void Engine::later(const std::vector<std::string>& keys) {
  const auto at = now();
  auto m = misses_.locked();
  for (const auto& key : keys) {
    auto it = m->find(key);
    // The miss may have gone since the caller took its snapshot.
    if (it == m->end()) continue;
    Miss& miss = it->second;
    ++miss.tries;
    std::uint64_t power = 1;
    // The delay is 5 s times 3 to the number of tries. On the fourth try power is 81, giving 405
    // s; on the fifth it reaches 243, passes 120 and gives `miss_life`. Stopping there also keeps
    // power from overflowing, however many tries there are.
    for (std::uint32_t i = 0; i < miss.tries && power <= 120; ++i) power *= 3;
    miss.at = at + (power <= 120 ? seconds(5 * power) : miss_life);
  }
}

std::optional<std::chrono::steady_clock::time_point> Engine::next_recheck() {
  const auto at = now();
  std::optional<std::chrono::steady_clock::time_point> out;
  auto m = misses_.locked();
  for (const auto& [key, miss] : *m) {
    // Expired misses are passed over but stay in the map; at exactly 600 s a miss already counts
    // as expired.
    if (at - miss.since >= miss_life) continue;
    if (!out || miss.at < *out) out = miss.at;
  }
  return out;
}

std::map<std::string, Miss> Engine::misses_now() { return *misses_.locked(); }

void Engine::shown(const fs::path& path) {
  // Wall-clock seconds, unlike the steady clock of the misses, because `flush_shown` writes these
  // times to the database. A later showing of the same path replaces the earlier one.
  const auto unix = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  (*shown_at_.locked())[path.string()] = std::max<std::int64_t>(0, unix);
}

std::optional<std::pair<std::string, Want>> Engine::want_of(const fs::path& path) {
  const std::string text = path.string();
  auto r = db_.read();
  std::vector<std::pair<std::string, std::string>> films;
  auto listed = r->for_each(
      "SELECT id, dir FROM projects WHERE account_id IS NOT NULL AND dir IS NOT NULL AND dir <> ''",
      [&](const db::Row& row) -> Result<void> {
        auto id = row.get<std::string>(0);
        auto dir = row.get<std::string>(1);
        if (id && dir) films.emplace_back(std::move(id.value()), std::move(dir.value()));
        return success();
      });
  if (!listed) return std::nullopt;
  for (auto& [id, dir] : films) {
    auto rel = rel_in(dir, text);
    if (!rel) continue;
    Want want = want_at(*rel);
    // Points into `want`, which must therefore stay in place until the check below is done.
    const std::string* hash = nullptr;
    if (const auto* o = std::get_if<Original>(&want)) hash = &o->hash;
    if (const auto* s = std::get_if<Size>(&want)) hash = &s->of_hash;
    // A film brought in without this file will never have it: the window shows it missing.
    if (hash && bring::came_without(*r, id, *hash)) return std::nullopt;
    return std::pair{std::move(id), std::move(want)};
  }
  return std::nullopt;
}

}  // namespace quorvella_core::blobs
