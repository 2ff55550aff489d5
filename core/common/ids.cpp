#include "core/common/ids.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "base/blake3.hpp"
#include "base/unicode.hpp"

namespace quorvella_core::common {

std::uint64_t IdGenerator::system_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void IdGenerator::os_entropy(std::span<std::uint8_t> out) { entropy_from(getentropy, out); }

namespace {
// Bytes no other draw of this process repeats: the clocks, the process, the thread and a count,
// hashed. Unpredictable enough for the tail of an id; the counter keeps ids unique in any case.
void fallback_entropy(std::span<std::uint8_t> out) {
  static std::atomic<std::uint64_t> draws{0};
  quorvella_base::Blake3 h;
  const std::uint64_t parts[] = {
      draws.fetch_add(1, std::memory_order_relaxed),
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<std::uint64_t>(getpid()),
      static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())),
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&draws)),
  };
  h.update(std::as_bytes(std::span(parts)));
  while (!out.empty()) {
    const auto digest = h.digest();
    const std::size_t n = std::min(out.size(), digest.size());
    std::copy_n(digest.begin(), n, out.begin());
    out = out.subspan(n);
    h.update(std::as_bytes(std::span(digest)));
  }
}
}  // namespace

void IdGenerator::entropy_from(Source source, std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per call and fails only on bad arguments, a kernel
  // without it or a sandbox that forbids it.
  while (!out.empty()) {
    std::size_t n = out.size() < 256 ? out.size() : 256;
    if (source(out.data(), n) != 0) {
      if (errno == EINTR) continue;
      fallback_entropy(out);
      return;
    }
    out = out.subspan(n);
  }
}

IdGenerator::IdGenerator(Clock clock, Entropy entropy) : clock_(std::move(clock)), entropy_(std::move(entropy)) {}

IdGenerator::State IdGenerator::step(State last, std::uint64_t clock_ms, std::uint64_t fresh_start) {
  if (!last.started || clock_ms > last.ms) return State{clock_ms, fresh_start, true};
  // Same millisecond, or the clock went back: keep the last time and count on.
  if (last.counter == counter_max) return State{last.ms + 1, fresh_start, true};
  return State{last.ms, last.counter + 1, true};
}

std::array<std::uint8_t, 16> IdGenerator::next_uuid() {
  // One draw per id: 41 bits for a fresh counter start, 32 bits for the tail.
  std::array<std::uint8_t, 12> random{};
  std::uint64_t fresh = 0;
  std::uint32_t tail = 0;
  entropy_(random);
  for (std::size_t i = 0; i < 8; ++i) fresh = (fresh << 8) | random[i];
  for (std::size_t i = 8; i < 12; ++i) tail = (tail << 8) | random[i];
  std::uint64_t ms;
  std::uint64_t counter;
  {
    std::lock_guard lock(mutex_);
    state_ = step(state_, clock_(), fresh & ((std::uint64_t{1} << 41) - 1));
    ms = state_.ms;
    counter = state_.counter;
  }
  std::array<std::uint8_t, 16> u{};
  for (int i = 0; i < 6; ++i) u[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  u[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0f));
  u[7] = static_cast<std::uint8_t>(counter >> 30);
  u[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3f));
  u[9] = static_cast<std::uint8_t>(counter >> 16);
  u[10] = static_cast<std::uint8_t>(counter >> 8);
  u[11] = static_cast<std::uint8_t>(counter);
  u[12] = static_cast<std::uint8_t>(tail >> 24);
  u[13] = static_cast<std::uint8_t>(tail >> 16);
  u[14] = static_cast<std::uint8_t>(tail >> 8);
  u[15] = static_cast<std::uint8_t>(tail);
  return u;
}

std::string IdGenerator::next(std::string_view prefix) {
  std::string out(prefix);
  out.push_back('_');
  out += quorvella_base::to_hex(next_uuid());
  return out;
}

std::string new_id(std::string_view prefix) {
  static IdGenerator generator;
  return generator.next(prefix);
}

std::string slugify(std::string_view name) {
  std::string lower = quorvella_base::unicode::to_lower(name);
  std::string out;
  bool hyphen = false;
  for (std::size_t i = 0; i < lower.size();) {
    auto c = static_cast<unsigned char>(lower[i]);
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ascii_alnum) {
      if (hyphen && !out.empty()) out.push_back('-');
      hyphen = false;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    hyphen = true;
    // One hyphen per character, not per byte: skip the continuation bytes.
    ++i;
    while (i < lower.size() && (static_cast<unsigned char>(lower[i]) & 0xc0) == 0x80) ++i;
  }
  return out.empty() ? std::string("project") : out;
}

}  // namespace quorvella_core::common
