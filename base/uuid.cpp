#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <exception>

namespace quorvella_base {

std::array<std::uint8_t, 16> uuid_v4() {
  std::array<std::uint8_t, 16> out{};
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::terminate();  // no random source: nothing sound to hand out
    }
    got += static_cast<std::size_t>(n);
  }
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

std::uint64_t uuid_mod(const std::array<std::uint8_t, 16>& uuid, std::uint32_t m) {
  std::uint64_t r = 0;  // below m < 2^32, so r * 256 + b stays far below 2^64
  for (std::uint8_t b : uuid) r = (r * 256 + b) % m;
  return r;
}

}  // namespace quorvella_base
