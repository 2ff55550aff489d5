/*
 * Builds the one-time values and texts of a browser sign-in. `pkce` derives its challenge from a
 * verifier made by `random`, and `authorize_url` puts challenge, state and nonce into the address.
 * `page` and `content_security_policy` both read `style`, which keeps the policy's hash in step
 * with the page.
 */
#include "core/account/oauth.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/base64.hpp"

namespace quorvella_core::account::oauth {

namespace {

constexpr std::size_t entropy_piece = 256;  // getentropy's most a call

// Gives the 32 raw digest bytes, not hex; the callers encode them in the Base64 form they need.
std::string sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

constexpr std::string_view style =
    "html,body{margin:0;height:100%;background:#fff;font-family:-apple-system,BlinkMacSystemFont,system-ui,sans-serif}"
    "main{height:100%;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:8px}"
    "h1{margin:0;font-size:17px;font-weight:600;color:#111}"
    "p{margin:0;font-size:13px;color:#555}";

}  // namespace

std::string random(std::size_t n) {
  if (n == 0) return {};
  std::string bytes(n, '\0');
  // Filled in pieces because `getentropy` refuses larger requests: 600 bytes take calls of 256,
  // 256 and 88.
  for (std::size_t at = 0; at < n; at += entropy_piece) {
    const std::size_t piece = std::min(entropy_piece, n - at);
    if (::getentropy(bytes.data() + at, piece) != 0) std::abort();
  }
  return quorvella_base::base64url(bytes);
}

std::string challenge_of(std::string_view verifier) { return quorvella_base::base64url(sha256(verifier)); }

Pkce pkce() {
  Pkce p;
  // 32 bytes give 43 characters, the shortest verifier that PKCE allows.
  p.verifier = random(32);
  p.challenge = challenge_of(p.verifier);
  return p;
}

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  // Gathers the differing bits of all positions and doesn't stop at the first mismatch; only a
  // difference in length returns early.
  for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

std::string authorize_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                          std::string_view challenge, std::string_view state, std::string_view nonce,
                          const std::optional<std::string>& login_hint) {
  // Challenge, state and nonce go in unescaped, so they must already be URL-safe, as the output of
  // `random` and `challenge_of` is. The other values are percent-encoded.
  std::string url = fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&code_challenge={}&code_challenge_method=S256"
      "&state={}&nonce={}&prompt=select_account",
      endpoint, percent_encode(client_id), percent_encode(redirect_uri), percent_encode("openid email profile"),
      challenge, state, nonce);
  if (login_hint) url += "&login_hint=" + percent_encode(*login_hint);
  return url;
}

std::string_view page_style() { return style; }

std::string page(bool neutral) {
  const std::string_view heading = neutral ? "Quorvella" : "You're signed in";
  // The style goes in as an argument because its CSS braces would be read as placeholders in the
  // format string.
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}</title>"
      "<meta name=\"viewport\" content=\"width=device-width\"><style>{1}</style></head>"
      "<body><main><h1>{0}</h1><p>You can close this tab and go back to Quorvella.</p></main></body></html>",
      heading, style);
}

std::string content_security_policy() {
  // The browser hashes the exact text between the style tags, so even one space added around it in
  // `page` would make it drop the style.
  return fmt::format("default-src 'none'; style-src 'sha256-{}'", quorvella_base::base64(sha256(style)));
}

}  // namespace quorvella_core::account::oauth
