/*
 * Words a thrown exception as an ordinary `Error`, so that awaiting callers get a result instead.
 */
#include "core/store/blocking.hpp"

#include <fmt/format.h>

namespace quorvella_core::store {

namespace detail {

Error task_failed(std::exception_ptr failure) {
  return Error::other(fmt::format("image task failed: {}", *Error::from_exception(failure).text()));
}

}  // namespace detail

}  // namespace quorvella_core::store
