/*
 * Clears the error, attempt count and next-try time of one film's "refused" rows; rows with
 * another error stay as they are.
 */
#include "core/blobs/retry_refused.hpp"

namespace quorvella_core::blobs {

Result<int> retry_refused(const db::Connection& c, std::string_view project_id) {
  return c.execute(
      "UPDATE media_files SET next_try = 0, error = NULL, attempts = 0 WHERE project_id = ?1 AND error = ?2",
      project_id, std::string_view("refused"));
}

}  // namespace quorvella_core::blobs
