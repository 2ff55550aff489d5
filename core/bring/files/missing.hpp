#pragma once
// Media a brought film came without: pictures, uploads and videos whose file is not in its
// folder. Their hashes are recorded in `bring_missing` (never removed), so the check doesn't
// wait for files the account will never get and the window shows them as missing at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/db/conn.hpp"

namespace quorvella_core::bring::files {

// Records every media hash of the film whose file isn't where it belongs; answers the film's
// records after that.
Result<std::int64_t> missing(const db::Conn& c, std::string_view project_id);
// The film's files still to be saved in the account: registered and not saved, and on disk but
// not registered yet. Media the scan finished with without finding their file are recorded as
// missing instead.
Result<std::int64_t> pending(const db::Conn& c, std::string_view project_id);
// Records the hashes, 1000 a unit of work, then brings the film's `missing` count up to date.
Result<void> list_missing(const db::Conn& c, std::string_view project_id, std::span<const std::string> hashes);

}  // namespace quorvella_core::bring::files
