#include "core/reads/settings.hpp"

#include "core/db/tx.hpp"

namespace quorvella_core::reads {

namespace {
constexpr const char* local = "local";

// A unit's (or a bare) connection is read as it is, the handle on a pooled reader.
template <class F>
auto on_reader(const db::Conn& c, F&& f) {
  if (const db::Connection* own = c.own_connection()) return f(*own);
  auto r = c.read();
  return f(*r);
}
}  // namespace

Result<std::optional<std::string>> setting(const db::Conn& c, std::string_view key) {
  return on_reader(c, [&](const db::Connection& k) {
    return k.query_optional<std::string>("SELECT value FROM settings WHERE key = ?1", key);
  });
}

Result<std::string> current_user(const db::Conn& c) {
  BOOST_OUTCOME_TRY(auto id, setting(c, "user_id"));
  return id ? std::move(*id) : std::string(local);
}

Result<std::optional<std::string>> user_setting(const db::Conn& c, std::string_view key) {
  return on_reader(c, [&](const db::Connection& k) -> Result<std::optional<std::string>> {
    BOOST_OUTCOME_TRY(auto person, current_user(k));
    return k.query_optional<std::string>("SELECT value FROM user_settings WHERE user_id = ?1 AND key = ?2", person,
                                         key);
  });
}

}  // namespace quorvella_core::reads
