/*
 * Mints and checks signed access tokens, keeping no record of those handed out. mint writes the
 * payload as JSON, encodes it and appends a MAC over everything before the last dot; check goes
 * the same way back and gives a Holder only once the MAC, the payload's shape and the expiry have
 * all passed. Both rest on mac and the url64 pair, so a change on one side must be matched on the
 * other.
 */
#include "server/tokens.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace quorvella_server {

namespace {

constexpr std::string_view prefix = "qv1.";

std::string url64(std::string_view bytes) {
  std::string s = quorvella_base::base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// Takes only the form url64 writes: the standard alphabet's own signs and padding are refused
// before the swap. Padding is put back by length; a 32-byte MAC travels as 43 characters and gains
// one '=' to make 44.
std::optional<std::string> un_url64(std::string_view text) {
  if (text.find_first_of("+/=") != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  while (s.size() % 4 != 0) s.push_back('=');
  auto bytes = quorvella_base::unbase64(s);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string Tokens::new_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: nothing can be signed safely
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

std::string Tokens::mac(std::string_view text) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  auto key = key_.reveal();
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Tokens::mint(std::string_view user, std::chrono::seconds life, std::optional<std::uint64_t> session) const {
  boost::json::object payload;
  payload["u"] = user;
  payload["e"] = unix_seconds(clock_() + life);
  if (session) payload["s"] = *session;
  std::string body = url64(quorvella_base::json::write(payload));
  // The prefix is signed along with the body, so it can't be swapped under the same MAC.
  std::string signed_part = std::string(prefix) + body;
  return signed_part + "." + url64(mac(signed_part));
}

std::optional<Tokens::Holder> Tokens::check(std::string_view token) const {
  if (!token.starts_with(prefix)) return std::nullopt;
  auto dot = token.rfind('.');
  // The prefix itself ends in a dot: "qv1.abc" has its last dot at 3, below the prefix's size of
  // 4, and so carries no MAC part.
  if (dot < prefix.size()) return std::nullopt;
  std::string_view signed_part = token.substr(0, dot);
  auto given = un_url64(token.substr(dot + 1));
  std::string want = mac(signed_part);
  // Sizes come first because CRYPTO_memcmp reads want.size() bytes from both sides; its time
  // doesn't tell where they differ.
  if (!given || given->size() != want.size() || CRYPTO_memcmp(given->data(), want.data(), want.size()) != 0)
    return std::nullopt;
  auto payload = un_url64(signed_part.substr(prefix.size()));
  if (!payload) return std::nullopt;
  auto v = quorvella_base::json::parse_strict(*payload);
  if (!v || !v.value().is_object()) return std::nullopt;
  const auto& o = v.value().as_object();
  const auto* u = o.if_contains("u");
  const auto* e = o.if_contains("e");
  if (u == nullptr || !u->is_string() || e == nullptr || !e->is_int64()) return std::nullopt;
  // The expiry second itself is too late: with "e" 1000 a token passes at 999 and not at 1000.
  if (e->get_int64() <= unix_seconds(clock_())) return std::nullopt;
  Holder out{std::string(u->get_string()), std::nullopt};
  // Boost.JSON parses integers that fit as int64 and only larger ones as uint64, so both kinds are
  // taken.
  if (const auto* s = o.if_contains("s")) {
    if (s->is_uint64()) out.session = s->get_uint64();
    else if (s->is_int64() && s->get_int64() >= 0) out.session = static_cast<std::uint64_t>(s->get_int64());
    else return std::nullopt;
  }
  return out;
}

}  // namespace quorvella_server
