/*
 * Single-key lookups in `settings` and `user_settings`; the per-person lookup first resolves the
 * current person, then uses that id as half of its key.
 */
#include "core/reads/settings.hpp"

#include "core/db/tx.hpp"

namespace quorvella_core::reads {

namespace {
constexpr const char* local = "local";

Result<std::optional<std::string>> settings_value(const db::Connection& k, std::string_view key) {
  return k.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key);
}
}  // namespace

Result<std::optional<std::string>> setting(const db::Conn& c, std::string_view key) {
  return settings_value(*c.conn(), key);
}

Result<std::string> current_user(const db::Conn& c) {
  BOOST_OUTCOME_TRY(auto id, db::read_on(c, [](const db::Connection& k) { return settings_value(k, "user_id"); }));
  return id ? std::move(*id) : std::string(local);
}

Result<std::optional<std::string>> user_setting(const db::Conn& c, std::string_view key) {
  // One handle serves both queries: passing `c` on instead would let current_user read the id from
  // a pooled reader.
  auto w = c.conn();
  BOOST_OUTCOME_TRY(auto person, current_user(*w));
  return w->query_optional<std::string>("SELECT value FROM user_settings WHERE user_id = ?1 AND key = ?2", person, key);
}

}  // namespace quorvella_core::reads
