/*
 * Puts a layer between SQLite and its default VFS that can make writes, syncs and locks fail on
 * demand. While a FailingVfs lives it is the default VFS, and files opened through it carry the
 * wrapped file behind their own header. Writes, syncs and lock requests first ask `check`, which
 * counts them and decides between an error code and passing on; the other calls go straight
 * through. Databases must be opened after the object is made and closed before it is destroyed,
 * since open files point back to it.
 */
#include "tests/support/failing_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvella_test {

namespace {

constexpr const char* vfs_name = "quorvella-failing";

// SQLite sees this as a plain `sqlite3_file`, so `base` must stay the first member for the casts
// in `own` to hold.
struct File {
  sqlite3_file base;
  FailingVfs* owner;
  sqlite3_file* real;  // the wrapped file, stored right after this one
};

sqlite3_vfs* root(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }
File* own(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* real(sqlite3_file* f) { return own(f)->real; }

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), buf, n, at); }
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  // The check comes before the real write, so a failed write leaves the wrapped file untouched.
  if (int rc = own(f)->owner->check(FailingVfs::Op::write); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xWrite(real(f), buf, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) {
  if (int rc = own(f)->owner->check(FailingVfs::Op::sync); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xSync(real(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) {
  if (int rc = own(f)->owner->check(FailingVfs::Op::lock); rc != SQLITE_OK) return rc;
  return real(f)->pMethods->xLock(real(f), level);
}
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
// A WAL database takes its locks in the shared memory; unlocking never fails.
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (flags & SQLITE_SHM_LOCK) {
    if (int rc = own(f)->owner->check(FailingVfs::Op::lock); rc != SQLITE_OK) return rc;
  }
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
int x_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return real(f)->pMethods->xFetch(real(f), at, n, out); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return real(f)->pMethods->xUnfetch(real(f), at, p); }

// The entries are positional and must keep the order of SQLite's struct. Version 3 tells SQLite
// that the shared memory and fetch calls at the end are present.
const sqlite3_io_methods methods = {
    3,          x_close,      x_read,      x_write,        x_truncate,    x_sync,         x_file_size,
    x_lock,     x_unlock,     x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch,        x_unfetch,
};

// `x_open` receives only the SQLite struct, whose `pAppData` already holds the wrapped VFS, so it
// finds the owner here.
FailingVfs* current = nullptr;

int x_open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  File* file = own(f);
  file->owner = current;
  // SQLite allocates `szOsFile` bytes for a file, which the constructor sets to this header plus
  // the wrapped VFS's own size; the real file starts right behind the header.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  // Zeroing leaves `pMethods` null unless the real open sets it, and the test below relies on
  // that.
  std::memset(file->real, 0, static_cast<std::size_t>(root(v)->szOsFile));
  const int rc = root(v)->xOpen(root(v), name, file->real, flags, out_flags);
  // SQLite closes a file whose methods are set even when opening failed.
  f->pMethods = file->real->pMethods ? &methods : nullptr;
  return rc;
}

int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) { return root(v)->xDelete(root(v), name, sync_dir); }
int x_access(sqlite3_vfs* v, const char* name, int flags, int* out) { return root(v)->xAccess(root(v), name, flags, out); }
int x_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return root(v)->xFullPathname(root(v), name, n, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* path) { return root(v)->xDlOpen(root(v), path); }
void x_dl_error(sqlite3_vfs* v, int n, char* out) { root(v)->xDlError(root(v), n, out); }
void (*x_dl_sym(sqlite3_vfs* v, void* lib, const char* sym))(void) { return root(v)->xDlSym(root(v), lib, sym); }
void x_dl_close(sqlite3_vfs* v, void* lib) { root(v)->xDlClose(root(v), lib); }
int x_randomness(sqlite3_vfs* v, int n, char* out) { return root(v)->xRandomness(root(v), n, out); }
int x_sleep(sqlite3_vfs* v, int us) { return root(v)->xSleep(root(v), us); }
int x_current_time(sqlite3_vfs* v, double* out) { return root(v)->xCurrentTime(root(v), out); }
int x_last_error(sqlite3_vfs* v, int n, char* out) { return root(v)->xGetLastError(root(v), n, out); }
int x_current_time64(sqlite3_vfs* v, sqlite3_int64* out) { return root(v)->xCurrentTimeInt64(root(v), out); }

int code_of(FailingVfs::Op op, bool full) {
  // A full disk gives the same code whichever operation was armed.
  if (full) return SQLITE_FULL;
  switch (op) {
    case FailingVfs::Op::write: return SQLITE_IOERR_WRITE;
    case FailingVfs::Op::sync: return SQLITE_IOERR_FSYNC;
    case FailingVfs::Op::lock: return SQLITE_IOERR_LOCK;
  }
  return SQLITE_IOERR;
}

}  // namespace

FailingVfs::FailingVfs() {
  if (current) throw std::logic_error("one FailingVfs at a time");
  // The default has to be looked up before this one is registered, or the lookup would find the
  // wrapper itself.
  previous_ = sqlite3_vfs_find(nullptr);
  if (!previous_) throw std::runtime_error("SQLite has no default VFS");
  vfs_ = new sqlite3_vfs{};
  vfs_->iVersion = 2;
  vfs_->szOsFile = static_cast<int>(sizeof(File)) + previous_->szOsFile;
  vfs_->mxPathname = previous_->mxPathname;
  vfs_->zName = vfs_name;
  vfs_->pAppData = previous_;
  vfs_->xOpen = x_open;
  vfs_->xDelete = x_delete;
  vfs_->xAccess = x_access;
  vfs_->xFullPathname = x_full_pathname;
  vfs_->xDlOpen = x_dl_open;
  vfs_->xDlError = x_dl_error;
  vfs_->xDlSym = x_dl_sym;
  vfs_->xDlClose = x_dl_close;
  vfs_->xRandomness = x_randomness;
  vfs_->xSleep = x_sleep;
  vfs_->xCurrentTime = x_current_time;
  vfs_->xGetLastError = x_last_error;
  vfs_->xCurrentTimeInt64 = x_current_time64;
  // Set before registering, because `x_open` reads it as soon as a file is opened through the new
  // default.
  current = this;
  // The 1 makes this the default VFS, so code that opens a database without naming a VFS goes
  // through it.
  if (sqlite3_vfs_register(vfs_, 1) != SQLITE_OK) {
    current = nullptr;
    delete vfs_;
    throw std::runtime_error("couldn't register the failing VFS");
  }
}

FailingVfs::~FailingVfs() {
  sqlite3_vfs_unregister(vfs_);
  // The wrapped VFS becomes the default again, so later databases open without this layer.
  sqlite3_vfs_register(previous_, 1);
  current = nullptr;
  delete vfs_;
}

// An `nth` below 1 counts as 1, and `times` of zero or less means failing until `heal`.
// `armed_op_` is set last so that a call from another thread doesn't match before the counters are
// ready.
void FailingVfs::fail(Op op, int nth, Failure how, int times) {
  full_ = how == Failure::full;
  failed_ = 0;
  times_ = times;
  left_ = std::max(nth, 1);
  armed_op_ = static_cast<int>(op);
}

void FailingVfs::heal() { armed_op_ = -1; }

// Takes `asked_` up for every call, armed or not. After `fail(Op::write, 3, how, 2)` the first two
// writes see `left` as 3 and 2 and pass; the third sees 1 and fails; the fourth sees 0 and fails
// too, which uses up `times_` and disarms, so the fifth passes.
int FailingVfs::check(Op op) {
  ++asked_[static_cast<int>(op)];
  if (armed_op_.load() != static_cast<int>(op)) return SQLITE_OK;
  // `left_` counts down to the first failure and stays at zero after it.
  int left = left_.load();
  // A failed exchange reloads `left`, so threads that race each take their own number and the
  // counter never drops below zero.
  while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
  }
  // `left` is the value before this call's decrement, so 1 marks the nth call and 0 a later one.
  if (left > 1) return SQLITE_OK;
  if (times_.load() > 0) {
    // A bounded failure disarms itself after its last one.
    if (times_.fetch_sub(1) <= 0) return SQLITE_OK;
    if (times_.load() <= 0) armed_op_ = -1;
  }
  ++failed_;
  return code_of(op, full_.load());
}

}  // namespace quorvella_test
