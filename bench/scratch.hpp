#pragma once
// A folder of this benchmark run under the system's temporary folder, removed at exit, and files
// of random bytes to fill it with.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvella_bench {

class Scratch {
 public:
  explicit Scratch(std::string_view name)
      : path_(std::filesystem::temp_directory_path() /
              ("quorvella-" + std::string(name) + "-bench-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `size` (a multiple of 8) bytes drawn from `seed` at `p`; the run ends if they can't be written.
inline void write_bytes(const std::filesystem::path& p, std::size_t size, std::uint64_t seed) {
  std::vector<std::uint64_t> words(size / 8);
  std::mt19937_64 gen(seed);
  for (auto& w : words) w = gen();
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, words.data(), size) != static_cast<ssize_t>(size)) std::exit(1);
  ::close(fd);
}

}  // namespace quorvella_bench
