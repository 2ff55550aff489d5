/*
 * Checks the store's content hash against the b3sum command, which must be installed, by writing
 * the same bytes to a temporary file and comparing the one-call digest and the piecewise digest
 * with its answer.
 */
#include "core/store/hash.hpp"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

// The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two blocks.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// The digest the b3sum command prints for a file.
std::string b3sum(const std::filesystem::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(ContentHash, MatchesB3sum) {
  quorvella_test::TempDir dir;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, std::size_t{65} << 20}) {
    std::string bytes = patterned(n);
    auto file = dir / ("input-" + std::to_string(n));
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // b3sum reads them.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string expected = b3sum(file);
    ASSERT_EQ(expected.size(), 64u) << "b3sum did not answer";
    EXPECT_EQ(quorvella_core::store::hash(bytes), expected) << n << " bytes";

    // In pieces, as files are read.
    quorvella_base::Blake3 h;
    // Pieces are one byte longer than 64 KiB, which keeps them off block boundaries; for n = 0
    // update is never called.
    for (std::size_t at = 0; at < n; at += 65537) h.update(std::string_view(bytes).substr(at, 65537));
    EXPECT_EQ(h.hex(), expected) << n << " bytes in pieces";
  }
}

}  // namespace
