/*
 * Looks for a newer version, installs it beside the running program and restarts into it on
 * request. A background loop asks the shared schedule whether a look is due, and a person's
 * request takes the same path, so a single permit keeps looks from overlapping. A look fetches the
 * feed, judges it against the last accepted publication date, downloads the archive, checks its
 * signature and installs it off the event loop. The result goes to the schedule first and then,
 * when a version is ready, to the hub. `start` must come before `attach`, which supplies the hub
 * and announces a version that became ready earlier.
 */
#include "app/update/updates.hpp"

#include <charconv>
#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/platform/state.hpp"
#include "base/json.hpp"
#include "core/hub/forward.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/files.hpp"
#include "core/sync/scope.hpp"
#include "core/update/install.hpp"
#include "core/update_feed/judge.hpp"
#include "core/update_feed/minisign.hpp"
#include "gen/http/client.hpp"

namespace quorvella_app::update {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
namespace http = quorvella_gen::http;
namespace feed = quorvella_core::update_feed;
namespace outcome = quorvella_base::outcome;

// One permit: a channel holding one token, taken by the look and put back when it ends.
using Tokens = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The channel has room for one token and is filled on construction, so the first look gets through
// at once and a later one waits until that token is back. `io` is a reference, so the run-time has
// to outlive this object.
struct Updates::Inner {
  Inner(asio::io_context& io, asio::any_io_executor ex) : io(io), tokens(std::move(ex), 1) {
    tokens.try_send(boost::system::error_code{});
  }
  asio::io_context& io;
  Tokens tokens;
  mutable std::mutex hub_mutex;
  // Empty until `attach` sets it; looks can run before that, so readers must handle none.
  std::optional<quorvella_core::hub::Hub> hub;
};

// Ownership of the one token, given back on destruction, so early returns and exceptions release
// it too. The raw pointer needs `Updates` alive: `look` holds its shared pointer as a parameter,
// which outlives the local permit.
struct Updates::Permit {
  Inner* inner;
  ~Permit() {
    // A look's frame also goes when the stopped run-time drops it: by then the channel's service
    // has dropped its waiters but not their places, and a token sent would complete one that is
    // gone. Nobody waits for the permit any more.
    if (inner->io.stopped()) return;
    inner->tokens.try_send(boost::system::error_code{});
  }
};

Updates::Updates(quorvella_core::runtime::Runtime& rt, Config config, u::Timing timing, Now now, Relaunch relaunch)
    : schedule(now(), timing),
      config(std::move(config)),
      now(std::move(now)),
      relaunch(std::move(relaunch)),
      runtime(rt),
      inner_(std::make_unique<Inner>(rt.context(), rt.executor())) {}

// Defined here, where `Inner` is a complete type, because destroying the `unique_ptr` needs its
// full definition.
Updates::~Updates() = default;

// The version installed and waiting for a restart, copied out while the lock is held. The cast
// lets a const method take the schedule's lock; nothing is changed through it.
std::optional<std::string> Updates::ready() const {
  return const_cast<quorvella_core::locks::Locked<u::Schedule>&>(schedule).locked()->waiting;
}

// The first hub stays: a later call changes nothing and returns false.
bool Updates::set_hub(const quorvella_core::hub::Hub& hub) {
  std::lock_guard lock(inner_->hub_mutex);
  if (inner_->hub) return false;
  inner_->hub = hub;
  return true;
}

// Returns a copy, so callers send their events after the mutex is released.
std::optional<quorvella_core::hub::Hub> Updates::hub() const {
  std::lock_guard lock(inner_->hub_mutex);
  return inner_->hub;
}

// Suspends, without blocking a thread, until the token is free. The look lasts as long as the
// returned pointer is held.
asio::awaitable<std::shared_ptr<Updates::Permit>> Updates::permit() {
  co_await inner_->tokens.async_receive(asio::use_awaitable);
  // Made in place: a temporary Permit would hand the token back as it goes.
  co_return std::shared_ptr<Permit>(new Permit{inner_.get()});
}

// None without a data folder; then no date is read or kept, and each look is judged with no
// earlier date.
std::optional<fs::path> seen_file(const Config& config) {
  if (!config.data_folder) return std::nullopt;
  return *config.data_folder / "update-feed-seen";
}

// The publication date last kept, or none when the file is missing or isn't exactly one 64-bit
// whole number. " 1700\n" reads as 1700, while "12x", an empty file and a number too large for 64
// bits read as none.
std::optional<std::int64_t> read_seen(const std::optional<fs::path>& file) {
  if (!file) return std::nullopt;
  auto bytes = quorvella_core::store::read_file(*file);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes.value().data()), bytes.value().size());
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // `from_chars` takes no leading plus, so one is dropped by hand: "+5" reads as 5, "++5" as none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// The updater: the feed, the archive's download and its signature, the install.
struct Record {
  std::string version;
  std::string url;
  std::string signature;
  // The whole parsed feed, kept beside the picked fields because the judgement reads both.
  json::value feed;
};

using Fallible = quorvella_base::Outcome<void, std::string>;

// A downloaded archive's bytes (a type of its own: its error is a text too).
struct Archive {
  std::string bytes;
};

// The hosts for which plain http is accepted. The IPv6 form has its brackets, as a host is written
// in an address.
bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Talks to the update server for one look, with its own copy of the settings. `build` is the one
// way to make it, so an instance has a non-empty key and a host that passed the address checks.
class Updater {
 public:
  static quorvella_base::Outcome<Updater, std::string> build(const Config& config, asio::any_io_executor ex) {
    if (config.host.empty()) return outcome::failure(std::string("this build names no update host"));
    if (config.key.empty()) return outcome::failure(std::string("this build carries no update key"));
    auto parsed = boost::urls::parse_absolute_uri(config.host);
    if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
      return outcome::failure(fmt::format("the update host {} isn't an address", config.host));
    }
    const std::string scheme(parsed->scheme());
    const std::string host(parsed->encoded_host_and_port().substr(0, parsed->encoded_host().size()));
    if (!(scheme == "https" || (scheme == "http" && loopback(host)))) {
      return outcome::failure(fmt::format("the update host {} isn't https", config.host));
    }
    // Trailing slashes go, so a host written with "//" at its end still gives a path with one
    // slash before "v1".
    std::string base = config.host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    http::Options options;
    options.ca_file = config.ca_file;
    // A whole version's archive is kept in memory until it is verified.
    options.answer_limit = std::size_t{1} << 30;
    // The same client serves the feed and the archive, so this limit has to leave room for the
    // large download.
    options.timeout = std::chrono::minutes(30);
    return Updater(base + "/v1/updates/demo/latest.json", config, http::Client(std::move(ex), options));
  }

  // Three results: a failure with its sentence, success without a record when the server answers
  // 204 for nothing to offer, or a record with the version, address and signature for this
  // platform.
  asio::awaitable<quorvella_base::Outcome<std::optional<Record>, std::string>> check() const {
    http::Request req;
    req.url = feed_;
    req.header("Accept", "application/json");
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return outcome::failure(fmt::format("couldn't fetch the update feed: {}", got.error().to_string()));
    const http::Response& res = got.value();
    if (res.status == 204) co_return outcome::success(std::optional<Record>{});
    if (!res.success()) co_return outcome::failure(fmt::format("the update feed answered {}", http::status_text(res.status)));
    auto parsed = quorvella_base::json::parse_strict(res.body);
    if (!parsed) co_return outcome::failure(fmt::format("the update feed doesn't read: {}", parsed.error().to_string()));
    Record r;
    r.feed = std::move(parsed).value();
    const json::object* top = r.feed.if_object();
    const json::value* version = top ? top->if_contains("version") : nullptr;
    if (version == nullptr || !version->is_string()) co_return outcome::failure(std::string("the update feed names no version"));
    r.version = std::string(version->get_string());
    // One leading "v" is dropped, so "v1.4.0" and "1.4.0" give the same version.
    if (r.version.starts_with('v')) r.version.erase(0, 1);
    // The address and signature come from the top level unless the feed has "platforms"; then this
    // platform's entry alone counts. A feed with "platforms" but no entry for this one fails below
    // rather than falling back to the top level.
    const json::object* where = top;
    if (const json::value* platforms = top->if_contains("platforms")) {
      const json::value* mine = platforms->is_object() ? platforms->get_object().if_contains(config_.platform) : nullptr;
      where = mine ? mine->if_object() : nullptr;
    }
    const json::value* url = where ? where->if_contains("url") : nullptr;
    const json::value* sig = where ? where->if_contains("signature") : nullptr;
    if (url == nullptr || !url->is_string() || sig == nullptr || !sig->is_string()) {
      co_return outcome::failure(fmt::format("the update feed names no archive for {}", config_.platform));
    }
    // Copied into strings because `url` and `sig` point into `r.feed`, which moves away with the
    // record.
    r.url = std::string(url->get_string());
    r.signature = std::string(sig->get_string());
    co_return outcome::success(std::optional<Record>(std::move(r)));
  }

  // Hands out bytes only after the signature over the whole body verifies with the built-in key,
  // so `fetch` can't reach the install with an unverified archive. A key or signature that doesn't
  // parse fails the same way as a mismatch.
  asio::awaitable<quorvella_base::Outcome<Archive, std::string>> download(const Record& record) const {
    http::Request req;
    req.url = record.url;
    req.header("Accept", "application/octet-stream");
    auto got = co_await client_.send(std::move(req));
    if (!got) co_return outcome::failure(fmt::format("couldn't download the update: {}", got.error().to_string()));
    http::Response& res = got.value();
    if (!res.success()) co_return outcome::failure(fmt::format("Download request failed with status: {}", res.status));
    const auto key_text = feed::minisign::unbase64_canonical(config_.key);
    const auto sig_text = feed::minisign::unbase64_canonical(record.signature);
    const auto key = key_text ? feed::minisign::parse_public_key(*key_text) : std::nullopt;
    const auto sig = sig_text ? feed::minisign::parse_signature(*sig_text) : std::nullopt;
    if (!key || !sig || !feed::minisign::verify(*key, *sig, res.body)) {
      co_return outcome::failure(std::string("the downloaded update's signature doesn't match"));
    }
    co_return outcome::success(Archive{std::move(res.body)});
  }

 private:
  Updater(std::string feed, const Config& config, http::Client client)
      : feed_(std::move(feed)), config_(config), client_(std::move(client)) {}
  std::string feed_;
  Config config_;
  http::Client client_;
};

// Writes the stamp whole or not at all: a torn file would read as none and lift the guard.
void keep_seen(const std::optional<fs::path>& file, std::int64_t published) {
  if (!file) return;
  std::error_code ignored;
  // An error here is ignored because the write below then fails too and gives the warning. Losing
  // the stamp doesn't stop the look.
  fs::create_directories(file->parent_path(), ignored);
  const std::string text = std::to_string(published);
  auto written = quorvella_core::store::write_atomic(*file, std::as_bytes(std::span(text.data(), text.size())));
  if (!written) spdlog::warn("update: couldn't keep the feed's date: {}", written.error());
}

// One whole look, from feed to installed tree. Expected failures come back as `failed` with a
// sentence; exceptions are left to `look`. The caller must hold the permit, since the stamp and
// the program's tree are changed without another lock here.
asio::awaitable<u::LookOutcome> fetch(Updates& updates) {
  const std::optional<fs::path> file = seen_file(updates.config);
  const std::optional<std::int64_t> seen = read_seen(file);
  auto built = Updater::build(updates.config, co_await asio::this_coro::executor);
  if (!built) co_return u::LookOutcome::failed(built.error());
  const Updater& updater = built.value();
  auto checked = co_await updater.check();
  if (!checked) co_return u::LookOutcome::failed(checked.error());
  if (!checked.value()) co_return u::LookOutcome::nothing();
  const Record record = std::move(*checked.value());
  auto verdict = feed::judge(record.feed, feed::Offered{record.version, record.url, record.signature},
                             updates.config.key, "demo", updates.config.running, seen);
  if (!verdict) {
    const std::string sentence = verdict.error().to_string();
    spdlog::error("update: refused the feed ({}): {}", "demo", sentence);
    co_return u::LookOutcome::failed("refused the feed: " + sentence);
  }
  // Kept before the download and even when nothing is newer, so an accepted feed raises the date
  // whatever happens next. It never goes back: with 200 kept, a verdict of 150 writes nothing and
  // 250 replaces it.
  if (!seen || *seen < verdict.value().published) keep_seen(file, verdict.value().published);
  if (verdict.value().nothing_newer) co_return u::LookOutcome::nothing();

  spdlog::info("update: {} → {}, fetching", updates.config.running, record.version);
  auto archive = co_await updater.download(record);
  if (!archive) co_return u::LookOutcome::failed(archive.error());
  const std::string bytes = std::move(archive).value().bytes;
  const fs::path program = updates.config.program;
  const std::string version = record.version;
  // Captures this coroutine's locals by reference, so it has to be awaited here while they live,
  // not detached.
  auto job = [&bytes, &program, &version]() -> Fallible {
    auto tree = quorvella_core::update::tree_of(program);
    if (!tree) return outcome::failure(tree.error().to_string());
    auto done =
        quorvella_core::update::install(tree.value(), std::as_bytes(std::span(bytes.data(), bytes.size())), version);
    if (!done) return outcome::failure(done.error().to_string());
    return outcome::success();
  };
  // Unpacking and writing a whole version would hold up the event loop, so it runs on the blocking
  // pool.
  Fallible installed = co_await quorvella_core::runtime::spawn_blocking(updates.runtime.blocking(), job);
  if (!installed) co_return u::LookOutcome::failed(installed.error());
  co_return u::LookOutcome::ready(record.version);
}

// Holds `Updates` only for a pass, so it goes with the state that owns it, before the run-time.
asio::awaitable<void> tick_loop(std::weak_ptr<Updates> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    u::Clock::duration tick{};
    {
      std::shared_ptr<Updates> updates = weak.lock();
      if (!updates) co_return;
      // The schedule's lock ends with this statement; holding it into the `co_await` would block
      // `look`, which takes it again. The first check comes before any wait.
      const bool due = updates->schedule.locked()->due(updates->now());
      if (due) (void)co_await look(updates);
      // Copied out because the shared pointer is gone by the time the timer is set.
      tick = updates->schedule.locked()->timing.tick;
    }
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Shared by the loop and by `now`. The permit is held to the end, so the outcome is recorded and
// announced before the next look begins.
asio::awaitable<u::LookOutcome> look(std::shared_ptr<Updates> updates) {
  std::shared_ptr<Updates::Permit> permit = co_await updates->permit();
  // Checked after the permit, not before: a caller that queued behind another look then sees a
  // version already waiting and doesn't fetch it again.
  if (auto waiting = updates->ready()) co_return u::LookOutcome::ready(std::move(*waiting));
  u::LookOutcome outcome = u::LookOutcome::failed("the look stopped");
  try {
    outcome = co_await fetch(*updates);
  } catch (...) {
    // An exception becomes an ordinary failure, so the schedule still hears of this look and the
    // tick loop goes on.
    outcome = u::LookOutcome::failed(*quorvella_core::Error::from_exception().text());
  }
  if (std::holds_alternative<u::LookOutcome::Nothing>(outcome.v)) {
    spdlog::info("update: {} is the newest version", updates->config.running);
  } else if (const auto* r = std::get_if<u::LookOutcome::Ready>(&outcome.v)) {
    spdlog::info("update: {} is in place; it runs after a restart", r->version);
  } else {
    spdlog::warn("update: couldn't look: {}", std::get<u::LookOutcome::Failed>(outcome.v).text);
  }
  // Recorded before the hub is read, while `attach` sets the hub before it reads the waiting
  // version. In that order a version that becomes ready meanwhile is announced by at least one
  // side, possibly both.
  updates->schedule.locked()->looked(updates->now(), outcome);
  if (const auto* r = std::get_if<u::LookOutcome::Ready>(&outcome.v)) {
    if (auto hub = updates->hub()) hub->send(quorvella_core::hub::events::UpdateReady{r->version});
  }
  co_return outcome;
}

// Looks at once and restarts if a version is ready. False means nothing newer, true that a restart
// is under way, and a failure carries the sentence to show.
asio::awaitable<quorvella_base::Outcome<bool, std::string>> now(std::shared_ptr<Updates> updates) {
  const u::LookOutcome outcome = co_await look(updates);
  if (std::holds_alternative<u::LookOutcome::Nothing>(outcome.v)) co_return outcome::success(false);
  if (const auto* f = std::get_if<u::LookOutcome::Failed>(&outcome.v)) co_return outcome::failure(f->text);
  const std::string& version = std::get<u::LookOutcome::Ready>(outcome.v).version;
  spdlog::info("update: restarting into {}", version);
  // The new version runs from the tree's entry; /proc/self/exe still names the old one.
  auto tree = quorvella_core::update::tree_of(updates->config.program);
  const fs::path program = tree ? quorvella_core::update::entry(tree.value()) : updates->config.program;
  // Of two callers at once, the first gets false from the exchange and relaunches; the second gets
  // true and reports success without a second relaunch. A failed relaunch clears the flag so that
  // another try is possible.
  if (updates->restarting.exchange(true)) co_return outcome::success(true);
  if (!updates->relaunch || !updates->relaunch(program)) {
    updates->restarting = false;
    co_return outcome::failure(std::string(couldnt_restart));
  }
  co_return outcome::success(true);
}

// Safe to repeat: if the state already manages an `Updates`, that one is returned, the new one is
// dropped and no second loop starts.
std::shared_ptr<Updates> start(platform::State& state, quorvella_core::runtime::Runtime& runtime, Config config,
                               Relaunch relaunch, u::Timing timing, Now now) {
  auto updates = std::make_shared<Updates>(runtime, std::move(config), timing, std::move(now), std::move(relaunch));
  if (!state.manage(updates)) return state.get<Updates>();
  asio::co_spawn(runtime.executor(), tick_loop(std::weak_ptr<Updates>(updates)), asio::detached);
  return updates;
}

void attach(platform::State& state, const quorvella_core::hub::Hub& hub) {
  std::shared_ptr<Updates> updates = state.get<Updates>();
  if (!updates) std::terminate();  // asked before `start`: a programming error
  updates->set_hub(hub);
  // Read back rather than using `hub`, since an earlier hub may have been kept.
  const std::optional<quorvella_core::hub::Hub> kept = updates->hub();
  if (auto waiting = updates->ready()) kept->send(quorvella_core::hub::events::UpdateReady{*waiting});
  // Weak, so the subscription doesn't keep `Updates` alive; events that come after it is gone are
  // ignored.
  std::weak_ptr<Updates> weak = updates;
  auto follow = [weak](std::optional<quorvella_core::hub::AppEvent> event) {
    if (!event) return;
    const auto* status = event->template get_if<quorvella_core::hub::events::SyncStatus>();
    if (status == nullptr) return;
    // The schedule is told of each sync status: true for the `Update` state, false for the others,
    // so leaving that state is passed on too.
    if (auto u = weak.lock()) u->schedule.locked()->sync_state(status->state == quorvella_core::sync::worker::SyncState::Update);
  };
  asio::co_spawn(updates->runtime.executor(),
                 quorvella_core::sync::scope(quorvella_core::sync::system,
                                             quorvella_core::hub::forward(kept->subscribe(), std::move(follow))),
                 asio::detached);
}

}  // namespace quorvella_app::update
