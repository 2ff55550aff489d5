/*
 * Builds a real JSON array, so quotes inside an id are escaped. An empty list gives `[]`, for
 * which `json_each` yields no rows.
 */
#include "core/reads/read.hpp"

#include "base/json.hpp"

namespace quorvella_core::reads {

std::string id_list(std::span<const std::string> ids) {
  boost::json::array list;
  list.reserve(ids.size());
  for (const std::string& id : ids) list.emplace_back(id);
  return quorvella_base::json::write(list);
}

}  // namespace quorvella_core::reads
