#pragma once
// minisign's public keys and signatures, verified with libsodium's Ed25519 and BLAKE2b-512: the
// legacy form ("Ed", over the message itself) and the pre-hashed one ("ED", over its BLAKE2b-512
// digest), each with the key id and the signature over the trusted comment checked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvella_core::update_feed::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"; "Ed" is the legacy form
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global{};
};

// The text of a public-key file (a comment line, then the Base64 key record), or the key record's
// Base64 alone; none when it doesn't read.
std::optional<PublicKey> parse_public_key(std::string_view text);
// The four lines of a signature file; none when they don't read.
std::optional<Signature> parse_signature(std::string_view text);

// Whether `sig` was made by `key` over `message`, trusted comment included.
bool verify(const PublicKey& key, const Signature& sig, std::span<const std::byte> message);
bool verify(const PublicKey& key, const Signature& sig, std::string_view message);

// The same for a message read in pieces (an archive as it arrives): a legacy signature needs the
// whole message, so it is kept; a pre-hashed one needs only its digest.
class Verifier {
 public:
  Verifier(PublicKey key, Signature sig);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  void update(std::span<const std::byte> piece);
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard Base64 with canonical padding only (the form that encodes back to the same text).
std::optional<std::string> unbase64_canonical(std::string_view text);

}  // namespace quorvella_core::update_feed::minisign
