// Walks a file through `read_range` in the pieces a player asks for ("bytes=N-" from where the
// last answer ended): the ranges figure of variants_bench, launched as dd is, so both sides are
// small programs and the figure times the reading, not the loading of a large one.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/variants/answers.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::uint64_t at = 0, total = 1;
  while (at < total) {
    const std::string range = fmt::format("bytes={}-", at);
    auto piece = quorvella_core::variants::read_range(argv[1], std::string_view(range));
    if (!piece || piece.value().status != 206) return 1;
    total = piece.value().total;
    at += piece.value().body.size();
  }
  return 0;
}
