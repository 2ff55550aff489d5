#pragma once
// The local database of a data folder: claiming the folder, its connections, and the `Db`
// handle every repository receives. Opening it as the program does (the schema brought up to
// date, what stands on the tables) is core/open.
//
// One writing connection behind a mutex and a pool of four read-only connections. `Db` is a
// cheap handle: copies share everything, and the last one closes the connections.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.hpp"
#include "core/db/migrate.hpp"
#include "core/db/sqlite.hpp"
#include "core/db/tx.hpp"
#include "core/sync/context.hpp"

namespace quorvella_core::db {

// The open lock file of a claimed data folder; the claim lasts while this lives.
class Claim {
 public:
  explicit Claim(int fd) : fd_(fd) {}
  Claim(Claim&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Claim& operator=(Claim&& o) noexcept;
  Claim(const Claim&) = delete;
  ~Claim();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The sentence of a folder another copy of the program holds; the shell retries on exactly it.
inline constexpr const char* already_open = "Quorvella is already open.";

// One attempt, never waiting, at an exclusive lock on "quorvella.lock" in `folder`. Fails with
// `already_open` when another copy holds it, or with a text saying what went wrong.
quorvella_base::Outcome<Claim, std::string> claim_folder(const std::filesystem::path& folder);

// The writing connection of the file at `path`, made when missing, waiting up to 5 s on a lock.
Result<Connection> open_writer(const std::filesystem::path& path);
// WAL, normal syncing with full checkpoint syncs, and foreign keys.
Result<void> set_writer_pragmas(const Connection& w);

class Db final : public Conn {
 public:
  // Takes over a writer that is ready for use and its sync context, and opens four readers of
  // the file at `path`; with none, reads borrow the writer.
  static Result<Db> adopt(Connection writer, sync::Context sync, const std::optional<std::filesystem::path>& path);

  // The writer, its mutex held (waiting as long as it takes) while the reference lives. The
  // mutex is not re-entrant: code holding the writer works on the connection it holds. Asked
  // again by the thread that holds it, it answers at once a connection whose every statement
  // fails (a programming error, logged), never a deadlock.
  ConnRef conn() const override;
  // A pooled reader; the thread's own when it holds one already, else waiting while all four
  // are lent, up to the read wait (30 s), past which its statements fail.
  ReadRef read() const override;
  void set_read_wait(std::chrono::milliseconds wait) const;

  const sync::Context& sync_context() const { return sync_; }
  // How many readers the pool owns: 4 once opened.
  std::size_t reader_count() const { return readers_->size; }

 private:
  struct Writer {
    explicit Writer(Connection c) : conn(std::move(c)) {}
    std::mutex mutex;
    std::atomic<std::thread::id> owner;  // the thread holding `mutex`, while one does
    Connection conn;
  };
  Db(std::shared_ptr<Writer> w, std::shared_ptr<Readers> r, sync::Context s)
      : writer_(std::move(w)), readers_(std::move(r)), sync_(std::move(s)) {}

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Readers> readers_;
  sync::Context sync_;
};

}  // namespace quorvella_core::db
