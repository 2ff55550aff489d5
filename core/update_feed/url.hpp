#pragma once
// An absolute address parsed and written back as browsers do (the URL Standard's basic parser with
// no base, then its serialiser): the form a feed's signer gets from any web platform's URL.

#include <optional>
#include <string>
#include <string_view>

namespace quorvella_core::update_feed {

// None when the address doesn't parse (a relative one included).
std::optional<std::string> serialised_url(std::string_view input);

}  // namespace quorvella_core::update_feed
