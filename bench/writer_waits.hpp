#pragma once
// What a call costs the writes beside it: a thread takes the database's writer all the while
// (and writes on it, when given a write), and each call gives the longest of its waits, from
// asking for the writer to letting it go, that began while the call ran.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "core/db/db.hpp"

namespace quorvella_bench {

class WriterWaits {
 public:
  using Write = std::function<void(const quorvella_core::db::Connection&)>;

  explicit WriterWaits(const quorvella_core::db::Db& d, Write write = {})
      : writer_([this, d, write = std::move(write)] {
          while (!stop_) {
            const bool counted = measuring_;
            const auto t0 = std::chrono::steady_clock::now();
            {
              auto w = d.conn();
              if (write) write(*w);
            }
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (counted && ms > longest_) longest_ = ms;
            ++rounds_;
            std::this_thread::yield();
          }
        }) {}
  ~WriterWaits() {
    stop_ = true;
    writer_.join();
  }
  WriterWaits(const WriterWaits&) = delete;
  WriterWaits& operator=(const WriterWaits&) = delete;

  // The longest wait of the writes that began while `call` ran, in milliseconds.
  template <class F>
  double during(F&& call) {
    longest_ = 0;
    measuring_ = true;
    call();
    measuring_ = false;
    // Let the writer finish the wait the call ended.
    for (const long seen = rounds_; rounds_ < seen + 2;) std::this_thread::yield();
    return longest_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<bool> measuring_ = false;
  std::atomic<double> longest_ = 0;
  std::atomic<long> rounds_ = 0;
  std::thread writer_;
};

}  // namespace quorvella_bench
