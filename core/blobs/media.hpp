#pragma once
// What the rest of the program asks of the cloud media engine: bringing a film's files back to
// this computer, and pictures to show while they are not here. The engine implements it; tests
// give a scripted one.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/blobs/fetching.hpp"
#include "core/blobs/ranged.hpp"
#include "core/blobs/want.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::blobs {

// A picture answered for a missing file.
struct Served {
  std::vector<std::byte> bytes;
  bool file = false;  // the file itself; false: a PNG placeholder
};

class Media {
 public:
  virtual ~Media() = default;

  // The film and the wanted file an absolute path in an account film's folder names; none when
  // it names none (errors included).
  virtual std::optional<std::pair<std::string, Want>> want_of(const std::filesystem::path& path) = 0;
  // Starts the download, or joins the one running; none when nothing is started. Dropping the
  // handle leaves the download running.
  virtual std::shared_ptr<Fetching> fetching(std::string_view project, const Want& want) = 0;
  // Starts or joins the download and waits at most `wait`: the file's path when it arrived in
  // time. None at once when `wait` is zero or the engine is halted. Blocks the thread.
  virtual std::optional<std::filesystem::path> get(std::string_view project, const Want& want,
                                                   std::chrono::milliseconds wait) = 0;
  // Whether the wanted file is in the film's folder on this computer, or the same path with the
  // extension "png"; true also when its place can't be worked out. Never fails.
  virtual bool here(std::string_view project, const Want& want) = 0;
  // The file was just shown (its last use, for eviction).
  virtual void shown(const std::filesystem::path& path) = 0;
  // For a missing picture: a ThumbHash placeholder (starting the download) or, once brought, the
  // file's bytes.
  virtual std::optional<Served> serve_picture(const std::filesystem::path& path) = 0;
  // A solid-colour PNG of the picture's size for a missing file the engine knows.
  virtual std::optional<std::vector<std::byte>> stand_in(const std::filesystem::path& path) = 0;
  // The same by film and hash, for an account film's picture that is not one that came without
  // its file.
  virtual std::optional<std::vector<std::byte>> stand_in_of(std::string_view project, std::string_view hash) = 0;
  // For a video of a film folder that is not on this computer: waits for its download, then
  // answers the range as the local store does (from the start when `range` is none). Fails when
  // the video can't be brought. Blocks the thread for as long as the download takes.
  virtual Result<Ranged> serve_missing(const std::filesystem::path& path, std::optional<std::string_view> range) = 0;

  // The film the window shows: its small sizes and posters are brought first. Never fails.
  virtual void set_open(std::string project_id) = 0;

  bool halted() const { return halt_.load(std::memory_order_acquire); }
  void set_halted(bool on) { halt_.store(on, std::memory_order_release); }

 private:
  std::atomic<bool> halt_{false};
};

}  // namespace quorvella_core::blobs
