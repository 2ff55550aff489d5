#pragma once
// What this computer knows of the films other accounts share with this person: the owner of each
// (for its card on Home) and whether the access ended, by removal or by leaving. One row of
// `project_shares` per film; the table is this computer's own and never synced.
//
// `noted`, `ended` and `left` hold the writer from their first statement to their last, so no
// other write falls between their read and their write; each statement commits by itself.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/db/db.hpp"
#include "core/error/error.hpp"
#include "core/sharing/photos.hpp"

namespace quorvella_core::sharing {

// The account's pull lists the film with its owner (none: the film is the person's own). True
// when the film's share had ended before, and is now live again or gone.
Result<bool> noted(const db::Db& db, std::string_view account, std::string_view project_id,
                   const std::optional<boost::json::value>& owner);

// Ends every live share of the account whose film the pull no longer lists; answers those
// films (id, name), in the order read. A failure keeps the ones ended before it.
Result<std::vector<std::pair<std::string, std::string>>> ended(const db::Db& db, std::string_view account,
                                                               const std::vector<std::string>& listed);

// Whether the film's share ended here, for whichever account.
Result<bool> ended_here(const db::Connection& c, std::string_view project_id);

// The person left the film: its share ends now.
Result<void> left(const db::Db& db, std::string_view account, std::string_view project_id);

// The owners of the live shares, for their photos: (user id, the server's photo address).
Faces owner_faces(const db::Db& db);

}  // namespace quorvella_core::sharing
