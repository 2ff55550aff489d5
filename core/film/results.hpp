#pragma once
// What every film tool answers the model with, the chat cards it writes, and the line the page
// shows while a tool runs. Objects the tools build are written with their keys in byte order at
// every depth (`sort_keys`), in the answer line and in the ledger alike.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/db/tx.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::film {

// {"is_error", "kind": "text", "text"}.
boost::json::value text_result(std::string_view text, bool is_error = false);
// {"kind": "json", "value"}.
boost::json::value json_result(boost::json::value value);

// The running text of a tool, by its exact name; "Working" for any other.
std::string_view activity(std::string_view tool);

// A card message in the chat, inside the caller's unit of work; announced by the caller once
// the unit commits.
Result<std::string> card_row(const db::Tx& tx, std::string_view chat, const boost::json::value& block);

// Reorders every object's keys into ascending byte order, at every depth.
void sort_keys(boost::json::value& v);

}  // namespace quorvella_core::film
