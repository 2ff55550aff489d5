/*
 * Takes a finished download into the film's videos folder and derives a poster and a strip from
 * it. The download is probed first, then checked against the keeping guard, synced and renamed;
 * the two pictures are made last, from the file at its new place. Failures up to the rename fail
 * the store, while later ones, and a failed probe, only leave the video marked unplayable.
 */
#include "core/store/video.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/bring/keep.hpp"
#include "core/store/files.hpp"
#include "core/store/fsync.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::store {

namespace fs = std::filesystem;
using quorvella_base::IoError;

namespace {

// The pixels are copied without conversion, so the frame must already hold four 8-bit channels per
// pixel.
Result<std::vector<std::byte>> webp_of(const media::Frame& frame) {
  Decoded rgba{frame.width, frame.height, 4, Depth::U8, {}};
  rgba.data.resize(frame.pixels.size());
  std::memcpy(rgba.data.data(), frame.pixels.data(), frame.pixels.size());
  return encode(rgba, Format::Webp);
}

Result<void> sync_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError::from_errno(errno, "couldn't open " + path.string());
  // The result is held until the descriptor is closed, so a failed sync doesn't leak it.
  Result<void> r = sync(fd);
  ::close(fd);
  return r;
}

}  // namespace

media::Probe unreadable_probe() { return media::Probe{"", 0, 24, 1, 0, 0, false}; }

Result<VideoSizeBytes> video_size_bytes(const fs::path& video, const media::Probe& probe) {
  BOOST_OUTCOME_TRY(auto frames, media::poster_and_strip(video, probe));
  VideoSizeBytes out;
  BOOST_OUTCOME_TRY(out.poster, webp_of(frames.poster));
  BOOST_OUTCOME_TRY(out.strip, webp_of(frames.strip));
  return out;
}

Result<VideoSizePaths> video_sizes(const fs::path& film_dir, const fs::path& video, const media::Probe& probe,
                                   const std::string& hash) {
  BOOST_OUTCOME_TRY(VideoSizeBytes made, video_size_bytes(video, probe));
  VideoSizePaths out{film_dir / "posters" / (hash + ".webp"), film_dir / "strips" / (hash + ".webp")};
  BOOST_OUTCOME_TRY(write_atomic(out.poster, made.poster));
  BOOST_OUTCOME_TRY(write_atomic(out.strip, made.strip));
  return out;
}

Result<StoredVideo> store_video(const fs::path& film_dir, const fs::path& downloaded, const std::string& hash,
                                std::uint64_t bytes) {
  // A failed probe is kept for later instead of returned here: an unreadable video is still
  // stored.
  Result<media::Probe> probe = media::probe(downloaded);
  const fs::path folder = film_dir / "videos";
  const fs::path target = folder / (hash + ".mp4");
  // Asked before the folder is made, so a refused store leaves a kept folder as it was.
  BOOST_OUTCOME_TRY(bring::keep::check(target));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return IoError::from_errno(ec.value(), "couldn't create " + folder.string());
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  BOOST_OUTCOME_TRY(sync_file(downloaded));
  // The rename replaces a file already at the target, and fails when the two paths lie on
  // different volumes.
  if (::rename(downloaded.c_str(), target.c_str()) != 0)
    return IoError::from_errno(errno, "couldn't move " + downloaded.string() + " to " + target.string());
  // The file has already moved, so a failed folder sync is logged and doesn't fail the store.
  if (auto synced = sync_dir(folder); !synced)
    spdlog::warn("couldn't sync {}: {}", folder.string(), synced.error().to_string());

  StoredVideo out{target, hash, unreadable_probe(), std::nullopt, std::nullopt, bytes, false};
  if (!probe) {
    spdlog::warn("{}: can't read ({}); kept, marked unplayable", target.string(), probe.error().to_string());
    return out;
  }
  out.probe = probe.value();
  // Read from the target, since the downloaded path no longer exists after the rename.
  auto sizes = video_sizes(film_dir, target, out.probe, hash);
  if (!sizes) {
    spdlog::warn("{}: no poster ({}); kept, marked unplayable", target.string(), sizes.error().to_string());
    return out;
  }
  // Reached only when both pictures were written, so a playable video has both paths set.
  out.poster_path = sizes.value().poster;
  out.strip_path = sizes.value().strip;
  out.playable = true;
  return out;
}

}  // namespace quorvella_core::store
