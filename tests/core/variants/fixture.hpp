#pragma once
// Films holding real pictures (made with libvips) recorded as picture and upload rows, and a
// pool over the test's database.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/variants/pool.hpp"
#include "tests/core/repo/fixture.hpp"

namespace quorvella_test {

// A photograph-like picture of that size: noise at a few scales, saved with `suffix`
// (".jpg[Q=90]", ".png"); `seed` makes pictures of one size differ.
std::string photo(std::uint32_t width, std::uint32_t height, const char* suffix = ".jpg[Q=90]", int seed = 0);
// An opaque PNG with one pixel of alpha 254.
std::string almost_opaque_png(std::uint32_t width, std::uint32_t height);
// Width and height of a picture file.
std::pair<int, int> size_of(const std::filesystem::path& file);

struct Stored {
  std::string id;
  std::string hash;
  std::filesystem::path path;
  std::filesystem::path dir;
};

class Pictures : public Repo {
 protected:
  // Writes the bytes where the row's path view leads, and records the row.
  Stored picture(const std::string& project, const std::string& bytes, std::int64_t w, std::int64_t h,
                 const std::string& ext = "jpg");
  Stored upload(const std::string& project, const std::string& bytes, std::optional<std::int64_t> w,
                std::optional<std::int64_t> h, const std::string& ext = "jpg");
  // Waits up to 20 s for `done`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string thumbhash_of_row(const std::string& table, const std::string& id) const;

 private:
  int n_ = 0;
};

}  // namespace quorvella_test
