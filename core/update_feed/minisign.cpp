/*
 * Reads minisign key and signature texts and checks a message against them. The parsers split the
 * text into lines, decode the Base64 records and copy their fixed-size fields out. verify takes a
 * whole message and Verifier one in pieces; both end in check, with the 64-byte BLAKE2b digest for
 * a pre-hashed signature or the message itself for a legacy one. A Verifier needs every piece
 * passed to update, in message order, before finish.
 */
#include "core/update_feed/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/base64.hpp"

namespace quorvella_core::update_feed::minisign {

namespace {

void start_sodium() {
  // Safe to call again and from several threads; a failure leaves its functions unusable.
  static const bool started = sodium_init() >= 0;
  (void)started;
}

// Takes the carriage return off a CRLF line and stray blanks off both ends, which the canonical
// Base64 check would refuse.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The text's lines without their ends; a last line without a line feed counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // With no line feed left, nl is npos and substr takes the rest.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view untrusted = "untrusted comment:";
// The space at the end counts: parse_signature cuts this whole length off, and what remains is the
// signed comment.
constexpr std::string_view trusted = "trusted comment: ";

}  // namespace

std::optional<std::string> unbase64_canonical(std::string_view text) {
  auto bytes = quorvella_base::unbase64(text);
  if (!bytes) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Encoding the bytes again and comparing refuses text that only a lenient decoder would take,
  // such as non-zero spare bits before the padding.
  if (quorvella_base::base64(out) != text) return std::nullopt;
  return out;
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  std::string_view record;
  if (lines.size() == 1) {
    record = trim_line(lines[0]);
  } else if (lines.size() == 2 && lines[0].starts_with(untrusted)) {
    record = trim_line(lines[1]);
  } else {
    return std::nullopt;
  }
  auto raw = unbase64_canonical(record);
  // 42 bytes: the two letters, an 8-byte key id and the 32-byte Ed25519 key. The size check also
  // keeps the copies below in bounds.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted) || !lines[2].starts_with(trusted)) return std::nullopt;
  auto raw = unbase64_canonical(trim_line(lines[1]));
  // 74 bytes: two letters, 8 of key id, 64 of signature.
  if (!raw || raw->size() != 74) return std::nullopt;
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return std::nullopt;
  }
  std::memcpy(sig.id.data(), raw->data() + 2, 8);
  std::memcpy(sig.sig.data(), raw->data() + 10, 64);
  std::string_view comment = lines[2].substr(trusted.size());
  // Only the carriage return goes; trailing spaces stay because the global signature covers them.
  if (!comment.empty() && comment.back() == '\r') comment.remove_suffix(1);
  sig.trusted_comment = std::string(comment);
  auto global = unbase64_canonical(trim_line(lines[3]));
  if (!global || global->size() != 64) return std::nullopt;
  std::memcpy(sig.global.data(), global->data(), 64);
  return sig;
}

namespace {

// The signature over the message (or its digest) and then the one over the trusted comment.
bool check(const PublicKey& key, const Signature& sig, const unsigned char* signed_bytes, std::size_t n) {
  start_sodium();
  if (key.id != sig.id) return false;
  if (crypto_sign_verify_detached(sig.sig.data(), signed_bytes, n, key.key.data()) != 0) return false;
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this signature.
  std::vector<unsigned char> global(sig.sig.begin(), sig.sig.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  return crypto_sign_verify_detached(sig.global.data(), global.data(), global.size(), key.key.data()) == 0;
}

}  // namespace

struct Verifier::State {
  PublicKey key;
  Signature sig;
  // Set up and used only for a pre-hashed signature; whole stays empty then.
  crypto_generichash_state hash{};
  std::vector<unsigned char> whole;
};

Verifier::Verifier(PublicKey key, Signature sig) : state_(std::make_unique<State>()) {
  start_sodium();
  state_->key = key;
  state_->sig = std::move(sig);
  if (state_->sig.prehashed) crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Verifier::~Verifier() = default;

void Verifier::update(std::span<const std::byte> piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  if (state_->sig.prehashed) {
    crypto_generichash_update(&state_->hash, p, piece.size());
  } else {
    state_->whole.insert(state_->whole.end(), p, p + piece.size());
  }
}

// Call it once, after the last piece: libsodium's final step ends the hash state, so it can't take
// more.
bool Verifier::finish() {
  if (state_->sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The length has to equal the one given to crypto_generichash_init.
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    return check(state_->key, state_->sig, digest, sizeof digest);
  }
  return check(state_->key, state_->sig, state_->whole.data(), state_->whole.size());
}

bool verify(const PublicKey& key, const Signature& sig, std::span<const std::byte> message) {
  start_sodium();
  if (sig.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    return check(key, sig, digest, sizeof digest);
  }
  return check(key, sig, reinterpret_cast<const unsigned char*>(message.data()), message.size());
}

bool verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  return verify(key, sig, std::as_bytes(std::span(message.data(), message.size())));
}

}  // namespace quorvella_core::update_feed::minisign
