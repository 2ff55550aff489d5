#pragma once
// Asking fal to cancel a request it accepted, with a short bounded retry.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "gen/fal/client.hpp"

namespace quorvella_core::runs {

// True exactly when fal answered a success status with a JSON "status" "CANCELLATION_REQUESTED".
// Never fails: three transport failures (300 ms and 600 ms apart) log one warning and give false.
boost::asio::awaitable<bool> cancel_at_fal(quorvella_gen::fal::FalClient client, std::string cancel_url);

}  // namespace quorvella_core::runs
