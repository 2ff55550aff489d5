#include <utility>

#include "core/db/sqlite.hpp"
#include "core/sync/worker.hpp"

namespace quorvella_core::sync::worker {

Sp::Sp(Sp&& o) noexcept
    : name_(std::move(o.name_)), conn_(std::exchange(o.conn_, nullptr)), done_(std::exchange(o.done_, true)) {}

Sp::~Sp() {
  if (done_ || conn_ == nullptr) return;
  // Errors are ignored: the unit of work around it decides what stays.
  (void)conn_->exec("ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

Result<void> Sp::release() && {
  done_ = true;
  return conn_->exec("RELEASE " + name_);
}

}  // namespace quorvella_core::sync::worker
