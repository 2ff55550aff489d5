/*
 * Keeps the routing table, the page settings and an unsent choice in memory, and prices generation
 * settings from them. Quotes read the cached table at once, and a stale one is refetched in the
 * background by refresh and fetch. Each 200 answer goes through take, which replaces the cached
 * state under KNOWN and tells the hub when the version changed. NET lets one exchange with the
 * server run at a time and is held across awaits, while KNOWN is locked just for short steps
 * between them. SHOWN separately remembers quotes by a hash of their settings.
 */
#include "core/routing/routing.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "base/blake3.hpp"
#include "core/locks/locked.hpp"
#include "core/runtime/async_lock.hpp"
#include "core/runtime/runtime.hpp"
#include "gen/capabilities/sizes.hpp"
#include "gen/models/settings_json.hpp"
#include "gen/routes/routes_json.hpp"

namespace quorvella_core::routing {

namespace {

namespace asio = boost::asio;
namespace json = quorvella_base::json;
using std::chrono::steady_clock;

// Age at which table asks for a new fetch; the old table goes on being used meanwhile.
constexpr auto stale_after = std::chrono::seconds(60);
// A remembered quote is dropped or ignored from this age on.
constexpr auto memo_life = std::chrono::seconds(1800);
constexpr std::size_t memo_size = 64;

// State of one folder at a time. The table is shared and const, so a caller can go on using its
// copy of the pointer after the lock is released and a newer table has come in.
struct Known {
  std::filesystem::path folder;
  std::shared_ptr<const RouteTable> cached_table;
  std::string version;  // of `cached_table`
  steady_clock::time_point fetched_at;
  std::optional<boost::json::object> page_settings;
  std::optional<Choice> pending_choice;
};

// One remembered quote. SHOWN holds these oldest first, since remember appends at the back.
struct Shown {
  std::string key;
  Quote quote;
  steady_clock::time_point at;
};

using runtime::AsyncLock;
using Holding = AsyncLock::Holding;

locks::Locked<std::optional<Known>> KNOWN;
locks::Locked<std::vector<Shown>> SHOWN;
AsyncLock NET;
// True from the moment refresh starts a fetch until that fetch ends, so many quotes on a stale
// table start one background fetch.
std::atomic<bool> READING{false};
// Tests put their own clock; until then the steady clock is read without a lock.
locks::Locked<Clock> CLOCK;
std::atomic<bool> OWN_CLOCK{false};

// The acquire load pairs with the release store in set_clock, so a thread that sees true also sees
// the clock stored before it.
steady_clock::time_point now() {
  if (!OWN_CLOCK.load(std::memory_order_acquire)) return steady_clock::now();
  return (*CLOCK.locked())();
}

// Must be called with KNOWN locked. Another folder discards everything held for the previous one,
// including a choice not yet sent.
Known& bind(std::optional<Known>& known, const std::filesystem::path& folder) {
  // The text compare: a path's own comparison walks its parts, and this runs on every quote.
  if (!known || known->folder.native() != folder.native()) {
    known.emplace();
    known->folder = folder;
  }
  return *known;
}

const std::shared_ptr<const RouteTable>& empty_table() {
  static const auto empty = std::make_shared<const RouteTable>();
  return empty;
}

boost::json::value choice_body(Choice c) { return boost::json::object{{"choice", c.spelling()}}; }

// A body that is not an object, or whose error is absent, not text or unlisted, gets the general
// sentence at the end.
std::string studio_sentence(const boost::json::value& body) {
  const boost::json::object* o = body.if_object();
  const boost::json::value* error = o ? o->if_contains("error") : nullptr;
  std::string_view code = error && error->is_string() ? std::string_view(error->get_string()) : std::string_view();
  if (code == "not_on") return "Turn that company on first";
  if (code == "not_ready") return "That company isn't set up yet";
  if (code == "not_owner") return "Only the studio's owners can change this";
  if (code == "pick_another") return "Choose the other company to switch this one off";
  if (code == "last_provider") return "Keep at least one company on";
  return "Couldn't change it. Try again.";
}

// Gives a sentence for the code only_maker alone, so that set_studio can go on to its other
// answers. Without a text label the name falls back to "that company".
std::optional<std::string> only_maker(const boost::json::value& body) {
  const boost::json::object* o = body.if_object();
  if (!o) return std::nullopt;
  const boost::json::value* error = o->if_contains("error");
  if (!error || !error->is_string() || error->get_string() != "only_maker") return std::nullopt;
  const boost::json::value* label = o->if_contains("label");
  std::string name = label && label->is_string() ? std::string(label->get_string()) : "that company";
  return "Some models are made only by " + name + ", so it stays on";
}

}  // namespace

// nullopt means the stop is not one the person has to act on, and the caller decides what to do.
std::optional<Error> stopped(const Stop& stop) {
  // Nothing to keep for later: the person must act first.
  if (stop.kind == Stop::Kind::sign_in) return Error::rejected(std::string(sign_in_text));
  if (stop.kind == Stop::Kind::update) return Error::rejected(std::string(update_text));
  return std::nullopt;
}

void set_clock(Clock clock) {
  const bool own = static_cast<bool>(clock);
  *CLOCK.locked() = std::move(clock);
  OWN_CLOCK.store(own, std::memory_order_release);
}

// Gives nullopt for a document that is not an object, lacks "table" or whose table doesn't decode.
std::optional<RouteTable> read(const boost::json::value& document) {
  const boost::json::object* o = document.if_object();
  const boost::json::value* t = o ? o->if_contains("table") : nullptr;
  if (t == nullptr) return std::nullopt;
  auto table = json::decode<RouteTable>(*t);
  if (!table) return std::nullopt;
  return std::move(table).value();
}

// Never waits for the network: it returns the table at hand, or an empty one, even when a fetch is
// due.
std::shared_ptr<const RouteTable> table(const Context& core) {
  std::shared_ptr<const RouteTable> out;
  bool due = true;
  {
    auto g = KNOWN.locked();
    Known& k = bind(*g, core.folder);
    if (k.cached_table) {
      out = k.cached_table;
      // Without a table due stays true. With one, an age of 59 seconds is fresh and 60 is due.
      due = now() - k.fetched_at >= stale_after;
    }
  }
  // Called after the block above has released KNOWN.
  if (due) refresh(core);
  return out ? out : empty_table();
}

void refresh(const Context& core) {
  if (!core.engine || core.runtime == nullptr) return;
  // exchange sets the flag and reports its old value in one step, so of two threads arriving
  // together only one goes on.
  if (READING.exchange(true)) return;
  // fetch takes its arguments by value, so they live in the coroutine and don't depend on core
  // outlasting it. The handler runs on a normal end and on an exception alike; without it one
  // failed fetch would block all later ones.
  asio::co_spawn(core.runtime->executor(), fetch(core.engine, core.folder, core.hub),
                 [](std::exception_ptr) { READING = false; });
}

asio::awaitable<void> fetch(std::shared_ptr<Requester> engine, std::filesystem::path folder, hub::Hub hub) {
  co_await NET.lock();
  Holding holding(NET);
  std::optional<Choice> pending;
  known(folder, [&](std::optional<Choice>& c) { pending = c; });
  // A waiting choice is sent before the table is asked for, so that the table fetched afterwards
  // can reflect it.
  if (pending) {
    RespOrStop a = co_await engine->request("POST", "/v1/routing/mine", choice_body(*pending));
    const Resp* r = std::get_if<Resp>(&a);
    // The server has not decided, so the choice stays pending and the GET is skipped until a later
    // fetch.
    if (r == nullptr || r->status >= 500 || r->status == 401) co_return;
    // Any other status settles the choice, a refusal included. The comparison clears only the
    // value that was sent, not one stored in the meantime.
    known(folder, [&](std::optional<Choice>& c) {
      if (c == pending) c.reset();
    });
    if (r->status == 200) {
      // This answer already carries the document, so no GET is needed.
      take(folder, hub, r->body);
      co_return;
    }
  }
  RespOrStop a = co_await engine->request("GET", "/v1/routing", std::nullopt);
  if (const Resp* r = std::get_if<Resp>(&a)) {
    if (r->status == 200) {
      take(folder, hub, r->body);
    } else {
      spdlog::warn("routing table (status {})", r->status);
    }
  }
}

// Leaves the old state whole if the document doesn't read. fetched_at is then unchanged too, so a
// stale table remains due.
void take(const std::filesystem::path& folder, const hub::Hub& hub, const boost::json::value& document) {
  bool changed = false;
  {
    auto g = KNOWN.locked();
    Known& k = bind(*g, folder);
    auto table = read(document);
    if (!table) {
      spdlog::warn("the routing table doesn't read; quoting from the last one");
      return;
    }
    // Taken before the table is moved from on the way into the cache.
    std::string version = table->version();
    changed = !k.cached_table || version != k.version;
    k.cached_table = std::make_shared<const RouteTable>(std::move(*table));
    k.version = std::move(version);
    k.fetched_at = now();
    // get_object can't throw here, because read succeeds only for an object. Settings that are
    // absent or not an object clear the previous ones.
    const boost::json::value* settings = document.get_object().if_contains("settings");
    k.page_settings = settings && settings->is_object() ? std::optional(settings->get_object()) : std::nullopt;
  }
  // Sent once KNOWN is released, so a listener that asks for the table or the settings doesn't
  // meet a lock held by this call.
  if (changed) hub.send(hub::events::SettingsChanged{});
}

// op runs with KNOWN locked and must not call back into functions here that lock it.
void known(const std::filesystem::path& folder, const std::function<void(std::optional<Choice>&)>& op) {
  auto g = KNOWN.locked();
  op(bind(*g, folder).pending_choice);
}

std::optional<boost::json::object> shown_settings(const std::filesystem::path& folder) {
  auto g = KNOWN.locked();
  Known& k = bind(*g, folder);
  if (!k.page_settings) return std::nullopt;
  boost::json::object out = *k.page_settings;
  // The waiting choice is laid over a copy, so the page shows what the person picked while the
  // stored settings stay as the server sent them.
  if (k.pending_choice) out["mine"] = k.pending_choice->spelling();
  return out;
}

// Text that is no choice is rejected before anything is sent. Without an engine the result is a
// success holding nothing, and the choice is not kept.
asio::awaitable<Result<std::optional<boost::json::object>>> set_choice(Context core, std::string text) {
  auto choice = Choice::from_str(text);
  if (!choice) co_return Error::rejected("That isn't a choice here");
  if (!core.engine) co_return std::optional<boost::json::object>{};
  co_await NET.lock();
  Holding holding(NET);
  RespOrStop a = co_await core.engine->request("POST", "/v1/routing/mine", choice_body(choice.value()));
  // Whatever kept the server from deciding, the choice waits for the next fetch to send it again.
  const Resp* r = std::get_if<Resp>(&a);
  if (r == nullptr || r->status >= 500 || r->status == 401) {
    known(core.folder, [&](std::optional<Choice>& c) { c = choice.value(); });
    co_return shown_settings(core.folder);
  }
  // The server has decided, so an older waiting choice must not be sent later and override this
  // one.
  known(core.folder, [](std::optional<Choice>& c) { c.reset(); });
  switch (r->status) {
    case 200:
      take(core.folder, core.hub, r->body);
      co_return shown_settings(core.folder);
    case 409:
      co_return Error::rejected("That company isn't on for the studio");
    case 403:
      co_return Error::rejected("The studio chooses who makes pictures");
    default:
      co_return Error::rejected("Couldn't change it. Try again.");
  }
}

// Unlike set_choice, keeps nothing for later: a change that doesn't get through is rejected and
// has to be made again.
asio::awaitable<Result<std::optional<boost::json::object>>> set_studio(Context core, boost::json::value patch) {
  if (!core.engine) co_return std::optional<boost::json::object>{};
  co_await NET.lock();
  Holding holding(NET);
  const std::string offline = "Offline. Change it when you're back online.";
  RespOrStop a = co_await core.engine->request("POST", "/v1/routing/studio", std::move(patch));
  if (std::holds_alternative<Stop>(a)) co_return Error::rejected(offline);
  const Resp& r = std::get<Resp>(a);
  if (r.status == 200) {
    take(core.folder, core.hub, r.body);
    co_return shown_settings(core.folder);
  }
  // Comes before the general sentences because this one needs the label from the body.
  if (auto sentence = only_maker(r.body)) co_return Error::rejected(*sentence);
  if (r.status >= 500 || r.status == 401) co_return Error::rejected(offline);
  co_return Error::rejected(studio_sentence(r.body));
}

// The table's pick wins; if it has none for these settings, as with the empty table, the built-in
// estimate is used.
Quote price(const RouteTable& table, const ModelRow& row, const GenSettings& settings) {
  if (auto pick = table.choose(row, settings)) return pick->estimate;
  return quorvella_gen::capabilities::estimate_cost(row, settings);
}

Quote quote(const Context& core, const ModelRow& row, const GenSettings& settings) {
  return price(*table(core), row, settings);
}

// Takes whatever table is cached, without binding a folder, checking its age or starting a fetch.
Quote cached_quote(const ModelRow& row, const GenSettings& settings) {
  std::shared_ptr<const RouteTable> t;
  {
    auto g = KNOWN.locked();
    if (*g && (*g)->cached_table) t = (*g)->cached_table;
  }
  return price(t ? *t : *empty_table(), row, settings);
}

std::string key(const GenSettings& settings) {
  return quorvella_base::blake3_hex(quorvella_gen::models::write(settings));
}

// Removing the same key first keeps one entry per settings and moves a repeated quote to the back,
// as the newest.
void remember(const GenSettings& settings, Quote quote) {
  std::string k = key(settings);
  auto at = now();
  auto g = SHOWN.locked();
  std::erase_if(*g, [&](const Shown& s) { return s.key == k || at - s.at >= memo_life; });
  g->push_back(Shown{std::move(k), quote, at});
  // Drops from the front, the oldest: with 65 entries the first one goes.
  if (g->size() > memo_size) g->erase(g->begin(), g->begin() + static_cast<std::ptrdiff_t>(g->size() - memo_size));
}

// Age is checked again here because expired entries are removed only when remember runs. At 1799
// seconds a quote is still found, at 1800 it is not.
std::optional<Quote> shown(const GenSettings& settings) {
  std::string k = key(settings);
  auto at = now();
  auto g = SHOWN.locked();
  for (auto it = g->rbegin(); it != g->rend(); ++it) {
    if (it->key == k && at - it->at < memo_life) return it->quote;
  }
  return std::nullopt;
}

}  // namespace quorvella_core::routing
