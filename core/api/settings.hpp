#pragma once
// The settings page's operations: who makes pictures for an account (the person's choice, the
// studio's routing, whether prices are shown), the person's own settings, and the state of the
// generation-service key.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/api/core.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_core::api {

// The routing settings the page shows (the service's "settings" with a choice not yet sent as
// "mine"), or none before the first answer; none at once while signed out. Never fails.
runtime::asio::awaitable<Answer<std::optional<boost::json::object>>> routing_settings(Core core);
// "best", "fal" or "magnific"; an unreachable service keeps the choice to send later.
runtime::asio::awaitable<Answer<std::optional<boost::json::object>>> set_routing_choice(Core core, std::string choice);
// The page's patch, sent as it is.
runtime::asio::awaitable<Answer<std::optional<boost::json::object>>> set_studio_routing(Core core,
                                                                                        boost::json::value patch);
// False only when the studio's table sends everything to Magnific. Never fails.
runtime::asio::awaitable<Answer<bool>> prices_shown(Core core);

// The person's four settings as text, each its default when missing or unreadable.
Answer<boost::json::object> get_settings(const Core& core);
// One of the four, trimmed; a money value must be a finite number of 0 or more.
Answer<void> set_setting(const Core& core, std::string_view key, std::string_view value);

// Whether the runner holds a fal client.
Answer<bool> has_fal_key(const Core& core);
// Whether fal refused the saved key ("key_refused" is "1"); a failed read is false.
Answer<bool> key_refused(const Core& core);
// Whether the window must ask for a fal key.
Answer<bool> key_needed(const Core& core);

// The sentence of a money setting that isn't a finite amount of 0 or more.
inline constexpr std::string_view amount_refusal = "Enter an amount of 0 or more";

}  // namespace quorvella_core::api
