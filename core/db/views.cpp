#include "core/db/views.hpp"

#include <sqlite3.h>

namespace quorvella_core::db {

// The length is asked after the value: asking for text may convert it first.
std::string_view text_view(const Row& r, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(r.handle(), i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(r.handle(), i))) : std::string_view();
}

std::string_view blob_view(const Row& r, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(r.handle(), i));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(r.handle(), i))) : std::string_view();
}

}  // namespace quorvella_core::db
