#pragma once
// Two read-only lists of people from the API server, both through the photo pass: those a search
// text finds, and the people of a film. The network never fails them: the search then finds
// nobody, and a film's people are the last list of this run, or nobody.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "core/error/error.hpp"
#include "core/sharing/context.hpp"

namespace quorvella_core::sharing {

// Records {"email", "name", "photo_url"} of the people the first 100 characters of the trimmed
// text find.
boost::asio::awaitable<std::vector<boost::json::value>> people(const Context& core, std::string text);

// The film's people as the server lists them, every field kept, photos our own; none for a film
// only on this computer. Fails only on the database.
boost::asio::awaitable<Result<std::vector<boost::json::value>>> film_people(const Context& core, std::string project_id);

}  // namespace quorvella_core::sharing
