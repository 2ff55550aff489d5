#pragma once
// One download in flight, shared by the downloader and every caller waiting for it. Its outcome
// is set once; waiters wake when it is set and after every chunk written.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace quorvella_core::blobs {

class Fetching {
 public:
  Fetching(std::filesystem::path dest, std::filesystem::path tmp_path)
      : dest(std::move(dest)), tmp_path(std::move(tmp_path)) {}
  Fetching(const Fetching&) = delete;
  Fetching& operator=(const Fetching&) = delete;

  const std::filesystem::path dest;
  const std::filesystem::path tmp_path;
  // Read without the mutex, so a video can be answered in ranges while it arrives.
  std::atomic<std::uint64_t> total{0};  // as the server announced it; 0 until known
  std::atomic<std::uint64_t> written{0};

  // True: the file is at `dest`. False: it could not be brought this time.
  void finish(bool ok);
  // Wakes the waiters after a chunk was written.
  void wrote(std::uint64_t bytes_so_far);
  // The outcome as soon as it is set, or none when `wait` passes first. Blocks the thread.
  std::optional<bool> wait_until(std::chrono::steady_clock::duration wait);
  // The outcome now, without waiting.
  std::optional<bool> outcome();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> outcome_;
};

}  // namespace quorvella_core::blobs
