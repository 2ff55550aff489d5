#include "core/store/blocking.hpp"

#include <fmt/format.h>

namespace quorvella_core::store {

namespace detail {

Error task_failed(std::exception_ptr failure) {
  std::string reason = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  return Error::other(fmt::format("image task failed: {}", reason));
}

}  // namespace detail

}  // namespace quorvella_core::store
