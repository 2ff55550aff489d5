#pragma once
// The media scheme's reading threads: six threads "protocol-0" … "protocol-5" sharing one job
// queue, each running under the origin "system", and the one-off thread of a video that waits
// for its download.
//
// The queue's one mutex is held only while a job is taken or put, never while one runs. A job
// that can't be run (no reading thread started, a one-off thread refused) is answered 503 at
// once, so no request of the page hangs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/startup/media_job.hpp"

namespace quorvella_app {

// Starts a thread named `name` running `body`; none when the system refuses one.
using StartThread = std::function<std::optional<std::thread>(const std::string& name, std::function<void()> body)>;
std::optional<std::thread> start_thread(const std::string& name, std::function<void()> body);

inline constexpr std::size_t reading_threads = 6;

class ReadPool {
 public:
  // Starts the six threads now; a thread that can't be started is skipped.
  explicit ReadPool(const StartThread& start = start_thread);
  // Closes the queue and waits for the threads (the process-wide pool is never destroyed).
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  void submit(std::unique_ptr<MediaJob> job);
  std::size_t threads() const { return threads_.size(); }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::unique_ptr<MediaJob>> jobs;
    bool closed = false;
  };
  static void work(Queue& queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::thread> threads_;
};

// Hands one job to the process-wide pool, starting it on the first call; 503 once stopped.
void read(std::unique_ptr<MediaJob> job);

// Runs the job on a new thread "protocol-video" of its own, which ends with it; 503 once stopped.
void read_apart(std::unique_ptr<MediaJob> job, const StartThread& start = start_thread);

// At quit, once the scheme hands out no more requests: answers later ones 503, runs what is
// queued and joins every reading thread.
void stop_reading();

}  // namespace quorvella_app
