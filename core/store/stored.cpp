/*
 * Turns image bytes into a stored file named by their hash plus a thumbnail, decoding them a
 * single time for both. The two entry points take a decode slot, decode upright, then hand over to
 * one helper that writes the picture before the thumbnail. They differ in the sub-folder and in
 * the error given when decoding fails. The slot is held until they return, so hashing, thumbnail
 * encoding and writing count against the limit too.
 */
#include "core/store/stored.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <semaphore>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/store/files.hpp"
#include "core/store/hash.hpp"

namespace quorvella_core::store {

namespace fs = std::filesystem;

namespace {

std::string extension_of(std::span<const std::byte> bytes) {
  auto format = format_of(bytes);
  if (!format) return "bin";
  switch (*format) {
    case Format::Png:
      return "png";
    case Format::Jpeg:
      return "jpg";
    case Format::Webp:
      return "webp";
  }
  return "bin";
}

// Many downloads can end at once, each on its own pool thread: decoding more pictures at a time
// than there are cores only adds libvips threads and memory.
class DecodeSlot {
 public:
  DecodeSlot() { slots().acquire(); }
  ~DecodeSlot() { slots().release(); }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    // hardware_concurrency may return 0 when the count is unknown; without the floor of 1 the
    // first acquire would wait forever.
    static std::counting_semaphore<> s(std::max<std::ptrdiff_t>(1, std::thread::hardware_concurrency()));
    return s;
  }
};

// Decoded once: the picture gives both the sizes and the thumbnail.
Result<Stored> store_in(const fs::path& film_dir, const char* folder, std::span<const std::byte> bytes,
                        const Decoded& picture) {
  Stored out;
  // Name and extension come from the bytes as given, not from the upright picture, so equal bytes
  // in one folder lead to one path.
  out.hash = hash(bytes);
  out.ext = extension_of(bytes);
  out.path = film_dir / folder / (out.hash + "." + out.ext);
  out.thumb_path = film_dir / "thumbs" / (out.hash + ".webp");
  out.w = picture.width;
  out.h = picture.height;
  BOOST_OUTCOME_TRY(write_unless_good(out.path, bytes, out.hash));
  BOOST_OUTCOME_TRY(write_thumb(out.thumb_path, picture));
  return out;
}

}  // namespace

Result<void> write_thumb(const fs::path& path, const Decoded& picture) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Existing isn't enough: the thumbnail must also read and decode, or it is made again from the
    // picture in hand.
    auto existing = read_file(path);
    if (existing && decode(existing.value())) {
      touch(path);
      return success();
    }
    spdlog::warn("{} was damaged; making it again", path.string());
  }
  BOOST_OUTCOME_TRY(Decoded small, fit(picture, thumb_side));
  BOOST_OUTCOME_TRY(auto webp, encode(small, Format::Webp));
  return write_atomic(path, webp);
}

Result<Stored> store_image(const fs::path& film_dir, std::span<const std::byte> bytes) {
  DecodeSlot slot;
  BOOST_OUTCOME_TRY(Decoded picture, decode_upright(bytes));
  return store_in(film_dir, "images", bytes, picture);
}

Result<Stored> store_upload(const fs::path& film_dir, std::span<const std::byte> bytes) {
  DecodeSlot slot;
  auto picture = decode_upright(bytes);
  if (!picture) return Error::rejected("That file isn't an image we can read");
  return store_in(film_dir, "uploads", bytes, picture.value());
}

}  // namespace quorvella_core::store
