#pragma once
// The routing cache of one films folder: the generation service's table (fetched again once it
// is 60 seconds old), the page's routing settings, a choice not yet sent, and a 30-minute memo
// of the quotes people were shown. Process-wide, as the page and the presses share it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/error/error.hpp"
#include "core/hub/hub.hpp"
#include "core/routing/request.hpp"
#include "gen/routes/routes.hpp"

namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_core::routing {

using quorvella_gen::capabilities::ModelRow;
using quorvella_gen::models::GenSettings;
using quorvella_gen::routes::Choice;
using quorvella_gen::routes::RouteTable;

// An estimate in USD; none means it can't be estimated.
using Quote = std::optional<double>;

// What the routing operations use of the core: its films folder, its hub, its run-time, and the
// sync engine's request while signed in (none when signed out).
struct Context {
  std::filesystem::path folder;
  hub::Hub hub;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<Requester> engine;
};

// The refusal of a sign-in that is gone or a program that is too old; none for other stops.
std::optional<Error> stopped(const Stop& stop);

// The table of the service's answer ("table"), or none when it is missing or doesn't read.
std::optional<RouteTable> read(const boost::json::value& document);

// The current table (shared, never changed), or the empty one; starts a refresh when stale.
std::shared_ptr<const RouteTable> table(const Context& core);
// Starts one background `fetch` when signed in and none runs.
void refresh(const Context& core);
// Sends a pending choice first, then fetches the table, one exchange at a time.
boost::asio::awaitable<void> fetch(std::shared_ptr<Requester> engine, std::filesystem::path folder, hub::Hub hub);
// Stores a document's table and settings when the table reads; announces a changed table.
void take(const std::filesystem::path& folder, const hub::Hub& hub, const boost::json::value& document);
// Runs `op` on the pending choice of the folder.
void known(const std::filesystem::path& folder, const std::function<void(std::optional<Choice>&)>& op);
// The page's routing settings with a pending choice as "mine", or none.
std::optional<boost::json::object> shown_settings(const std::filesystem::path& folder);

// The person's choice; none when signed out. Failures are sentences for the page.
boost::asio::awaitable<Result<std::optional<boost::json::object>>> set_choice(Context core, std::string text);
// The studio's routing, sent as it is; never kept for later.
boost::asio::awaitable<Result<std::optional<boost::json::object>>> set_studio(Context core, boost::json::value patch);

Quote price(const RouteTable& table, const ModelRow& row, const GenSettings& settings);
Quote quote(const Context& core, const ModelRow& row, const GenSettings& settings);
// Under whatever table is cached, without a refresh.
Quote cached_quote(const ModelRow& row, const GenSettings& settings);

// 64 hexadecimal digits of the BLAKE3 digest of the settings' JSON.
std::string key(const GenSettings& settings);
void remember(const GenSettings& settings, Quote quote);
// The quote shown for these settings in the last 30 minutes (itself perhaps none), or nothing.
std::optional<Quote> shown(const GenSettings& settings);

// The monotonic clock the cache and the memo read; tests put their own.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void set_clock(Clock clock);

}  // namespace quorvella_core::routing
