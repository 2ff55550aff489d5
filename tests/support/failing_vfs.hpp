#pragma once
// A file system for SQLite that fails on demand: the Nth write, sync or lock of any file the
// database opens answers an I/O error or a full disk, as a failing or full disk would.
//
// It wraps the default VFS and makes itself the default while it lives, so every connection
// opened meanwhile (the program's own included) goes through it. Tests only.

#include <array>
#include <atomic>

struct sqlite3_vfs;

namespace quorvella_test {

class FailingVfs {
 public:
  enum class Op { write, sync, lock };
  enum class Failure { io, full };

  FailingVfs();
  ~FailingVfs();
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

  // From the `nth` operation `op` on (1: the next one), every `op` fails with `how` until
  // `heal()`, or only the next `times` of them when `times` > 0; counting starts now.
  void fail(Op op, int nth, Failure how = Failure::io, int times = 0);
  void heal();
  // How many operations were failed since the last `fail`.
  int failed() const { return failed_.load(); }
  // How many operations `op` the databases asked for since this was made, failed ones included.
  int asked(Op op) const { return asked_[static_cast<int>(op)].load(); }

  // Used by the file methods.
  int check(Op op);

 private:
  sqlite3_vfs* vfs_;
  sqlite3_vfs* previous_;
  std::atomic<int> armed_op_{-1};
  std::atomic<int> left_{0};
  std::atomic<int> failed_{0};
  std::atomic<int> times_{0};
  std::atomic<bool> full_{false};
  std::array<std::atomic<int>, 3> asked_{};
};

}  // namespace quorvella_test
