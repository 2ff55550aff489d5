#pragma once
// The bring-in cards of the home screen, and the small queries the bring-in shares: which films
// may still come into the account, how many of a film's runs are in flight, and how many files a
// film that hasn't started sending will send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bring/card.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::bring {

// Runs still under way, counting those paused for want of the person's key.
inline constexpr std::string_view in_flight_sql =
    "(status IN ('submitting', 'queued', 'running', 'collecting') OR "
    "(status = 'unknown' AND status_note = 'Paused: add your key in Settings.'))";

// Films only on this computer not yet queued for the account nor past their claim, oldest first.
Result<std::vector<std::string>> local_projects(const db::Connection& c, std::string_view account);
// The film's runs in flight, of one medium when given.
Result<std::int64_t> in_flight(const db::Connection& c, std::string_view project_id,
                               const std::optional<std::string>& medium);
// Files a film that hasn't started sending will send: distinct media hashes and document paths,
// less those known to be missing.
Result<std::int64_t> estimate(const db::Connection& c, std::string_view project_id);
// The card of one film's bring-in row; none without a row that counts for this account.
Result<std::optional<Card>> card(const db::Connection& c, std::string_view project_id);
// The card of each film in order, on one reader: its row's card, else `here` for a film that
// may still be brought into the signed-in account.
Result<std::vector<std::optional<Card>>> cards(const db::Conn& c, std::span<const std::string> project_ids);

}  // namespace quorvella_core::bring
