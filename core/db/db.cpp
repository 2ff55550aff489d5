/*
 * Claims the data folder for one running copy and opens the database as one writer with a small
 * pool of readers. `claim_folder` holds a file lock for as long as its `Claim` lives. `Db::adopt`
 * takes a writer that is already open and adds the readers; `conn` then lends the writer to one
 * thread at a time, and `read` takes from the pool.
 */
#include "core/db/db.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quorvella_core::db {

namespace fs = std::filesystem;

// ---- the claim ----

Claim& Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 behind, so the moved-from claim doesn't close the descriptor and drop the lock.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Claim::~Claim() {
  if (fd_ >= 0) ::close(fd_);
}

quorvella_base::Outcome<Claim, std::string> claim_folder(const fs::path& folder) {
  const fs::path path = folder / "quorvella.lock";
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fmt::format("couldn't open {} ({})", path.string(), quorvella_base::IoError::from_errno(errno).to_string());
  // Owns the descriptor from here on, so every failing return below closes it.
  Claim claim(fd);
  int rc;
  do {
    // LOCK_NB answers at once with EWOULDBLOCK when another copy holds the lock, instead of
    // waiting for it to quit.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return claim;
  const int err = errno;
  if (err == EWOULDBLOCK) return std::string(already_open);
  // The file system offers no locks, so the claim is granted without one rather than keeping the
  // app from starting.
  if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS) {
    spdlog::warn("can't lock {} ({}); a second copy of the app wouldn't be stopped", path.string(),
                 quorvella_base::IoError::from_errno(err).to_string());
    return claim;
  }
  return fmt::format("couldn't lock {} ({})", path.string(), quorvella_base::IoError::from_errno(err).to_string());
}

// ---- opening ----

namespace {

constexpr auto busy_wait = std::chrono::seconds(5);
constexpr std::size_t pool_size = 4;
constexpr std::size_t writer_statements = 256;
// SQLite's own length of log to checkpoint at.
constexpr int checkpoint_frames = 1000;

Result<Connection> open_reader(const fs::path& path) {
  BOOST_OUTCOME_TRY(auto c, Connection::open(path, OpenFlags::read_only));
  BOOST_OUTCOME_TRY(c.busy_timeout(busy_wait));
  BOOST_OUTCOME_TRY(c.exec("PRAGMA query_only = ON"));
  return c;
}

}  // namespace

Result<Connection> open_writer(const fs::path& path) {
  BOOST_OUTCOME_TRY(auto c, Connection::open(path, OpenFlags::read_write_create));
  BOOST_OUTCOME_TRY(c.busy_timeout(busy_wait));
  return c;
}

Result<void> set_writer_pragmas(const Connection& w) {
  BOOST_OUTCOME_TRY(w.exec("PRAGMA journal_mode = WAL"));
  BOOST_OUTCOME_TRY(w.exec("PRAGMA synchronous = NORMAL"));
  BOOST_OUTCOME_TRY(w.exec("PRAGMA checkpoint_fullfsync = ON"));
  // SQLite keeps this setting per connection, not in the file, so each newly opened writer needs
  // it again.
  BOOST_OUTCOME_TRY(w.exec("PRAGMA foreign_keys = ON"));
  return success();
}

Result<Db> Db::adopt(Connection writer, sync::Context sync, const std::optional<fs::path>& path) {
  writer.set_cache_capacity(writer_statements);
  writer.checkpoint_every(checkpoint_frames);
  Db db(std::make_shared<Writer>(std::move(writer)), std::make_shared<Readers>(), std::move(sync));
  // Without a path the pool stays empty with size 0, and `read` lends the writer instead.
  if (!path) return db;
  std::vector<Connection> readers;
  readers.reserve(pool_size);
  for (std::size_t i = 0; i < pool_size; ++i) {
    BOOST_OUTCOME_TRY(auto r, open_reader(*path));
    readers.push_back(std::move(r));
  }
  {
    std::lock_guard lock(db.readers_->pool);
    db.readers_->idle = std::move(readers);
    db.readers_->size = pool_size;
  }
  return db;
}

ConnRef Db::conn() const {
  // Locking the mutex twice on one thread could hang for good. The test needs no lock, as only
  // this thread could have stored its own id.
  if (writer_->owner.load() == std::this_thread::get_id()) {
    constexpr const char* why =
        "the database's writer was asked for again by the thread that holds it; work on the connection it holds";
    spdlog::error("{}", why);
    return ConnRef::refused(why);
  }
  // A plain mutex: a unit that panicked has rolled back on its way out, so its holder's end
  // leaves nothing to recover.
  std::unique_lock lock(writer_->mutex);
  return ConnRef::held(writer_->conn, std::move(lock), writer_, &writer_->owner);
}

void Db::set_read_wait(std::chrono::milliseconds wait) const {
  std::lock_guard lock(readers_->pool);
  readers_->wait = wait;
}

ReadRef Db::read() const {
  if (readers_->size == 0) return ReadRef::lent(conn());
  return ReadRef::take(readers_);
}

}  // namespace quorvella_core::db
