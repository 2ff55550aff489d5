#pragma once
// The values one browser sign-in puts into the authorization address and checks when the browser
// comes back: random tokens (state, nonce), the PKCE pair of RFC 7636 (S256), a comparison whose
// time doesn't depend on where two texts differ, the address itself, and the small page the
// loopback listener answers the browser with. No state.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/text.hpp"

namespace quorvella_core::account::oauth {

// `n` bytes of the system's random source as unpadded URL-safe Base64 (32 bytes: 43 characters).
// A failing random source ends the program: there is no safe fallback.
std::string random(std::size_t n);

struct Pkce {
  std::string verifier;
  std::string challenge;  // Base64url(SHA-256(verifier)), unpadded
};
Pkce pkce();
// The S256 challenge of a verifier.
std::string challenge_of(std::string_view verifier);

bool same(std::string_view a, std::string_view b);

using common::text::percent_encode;

std::string authorize_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view challenge, std::string_view state, std::string_view nonce,
                          const std::optional<std::string>& login_hint);

// The outcome page: `neutral` gives the heading "Quorvella", else "You're signed in".
std::string page(bool neutral);
// The page's style text, which the content security policy hashes.
std::string_view page_style();
// "default-src 'none'; style-src 'sha256-{}'" of that style text.
std::string content_security_policy();

}  // namespace quorvella_core::account::oauth
