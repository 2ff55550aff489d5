/*
 * Builds test inputs in memory and on disk, and polls for a process's end by asking the kernel
 * first and then reading its state from /proc.
 */
#include "tests/core/intake/fixtures.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quorvella_test {

void film_folders(const std::filesystem::path& film_dir) {
  for (const char* folder : {"images", "thumbs", "uploads"}) std::filesystem::create_directories(film_dir / folder);
}

std::string with_brand(std::string heif, std::string_view brand) {
  // The major brand fills bytes 8 to 11, after a 4-byte size and "ftyp".
  heif.replace(8, 4, brand);
  return heif;
}

std::filesystem::path sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  { std::ofstream(path, std::ios::binary); }
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("truncate failed");
  return path;
}

namespace {

bool gone_now(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold a ')', so the last one is taken; in "7 (a)b) Z" the
  // state letter sits two characters after it.
  const auto paren = line.rfind(')');
  return paren == std::string::npos || (paren + 2 < line.size() && line[paren + 2] == 'Z');
}

}  // namespace

bool gone(pid_t pid) {
  // A killed process takes a moment to end.
  for (int i = 0; i < 100; ++i) {
    if (gone_now(pid)) return true;
    ::usleep(20'000);
  }
  return false;
}

}  // namespace quorvella_test
