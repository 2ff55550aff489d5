#pragma once
// A benchmark's database: opened as the program opens it, then filled by one SQL text. The rows
// are written as pulled ones, so the outbox stays empty and capture costs nothing. Beside it, how
// long a piece of work keeps a writer waiting.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/db/db.hpp"
#include "core/open/open.hpp"
#include "core/sync/origin.hpp"

namespace quorvella_bench {

// The value of a call answering a `Result`; an error ends the benchmark.
template <class F>
auto checked(F&& f) {
  auto r = f();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// `text` as an SQL literal, for a seed or a query that names it.
inline std::string sql_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline quorvella_core::db::Db opened(const std::filesystem::path& file) {
  return checked([&] { return quorvella_core::open::open_account(file); });
}

inline quorvella_core::db::Db seeded_db(const std::filesystem::path& file, std::string_view seed) {
  namespace sync = quorvella_core::sync;
  auto d = opened(file);
  checked([&] { return sync::as_origin(sync::pull, [&] { return d.conn()->exec(seed); }); });
  return d;
}

// The longest wait of a writer trying all the while `work` runs: the median of `runs` tries.
inline double writer_wait_ms(const quorvella_core::db::Db& d, int runs, const std::function<void()>& work) {
  std::vector<double> waits;
  for (int i = 0; i < runs; ++i) {
    std::atomic<bool> stop = false;
    std::atomic<double> longest = 0;
    std::thread writer([&] {
      while (!stop) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)d.conn()->autocommit();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (ms > longest) longest = ms;
        std::this_thread::yield();
      }
    });
    work();
    stop = true;
    writer.join();
    waits.push_back(longest);
  }
  std::sort(waits.begin(), waits.end());
  return waits[waits.size() / 2];
}

}  // namespace quorvella_bench
