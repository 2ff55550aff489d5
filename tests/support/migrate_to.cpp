#include "tests/support/migrate_to.hpp"

#include <stdexcept>

#include "core/db/db.hpp"
#include "core/db/migrate.hpp"
#include "core/open/open.hpp"

namespace quorvella_test {

namespace db = quorvella_core::db;

db::Db open_db(const std::filesystem::path& file) {
  auto d = quorvella_core::open::open_account(file);
  if (!d) throw std::runtime_error(d.error().to_string());
  return std::move(d).value();
}

void exec(const db::Connection& c, const std::string& sql) {
  if (auto r = c.exec(sql); !r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
}

std::string rows(const db::Connection& c, const std::string& sql) {
  std::string out;
  auto r = c.for_each(sql, [&](const db::Row& row) -> quorvella_core::Result<void> {
    // Two rows (1, NULL) and (2, x) come out as "1|-,2|x".
    if (!out.empty()) out += ",";
    for (int i = 0; i < row.column_count(); ++i) {
      if (i > 0) out += "|";
      out += row.is_null(i) ? "-" : row.text(i);
    }
    return quorvella_core::success();
  });
  if (!r) throw std::runtime_error(r.error().to_string() + " in: " + sql);
  return out;
}

db::Connection migrate_to(const std::filesystem::path& file, std::int64_t n) {
  auto c = db::Connection::open(file, db::OpenFlags::read_write_create);
  if (!c) throw std::runtime_error(c.error().to_string());
  exec(c.value(), "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
  migrate_to(c.value(), n);
  return std::move(c).value();
}

void migrate_to(const db::Connection& c, std::int64_t n) {
  auto v = db::user_version(c);
  if (!v) throw std::runtime_error(v.error().to_string());
  // A database at version 3 with `n` = 5 runs steps 4 and 5; one at `n` or beyond runs none, so a
  // version is never taken back.
  for (std::int64_t step = v.value() + 1; step <= n; ++step) {
    if (auto r = db::run_step(c, step); !r) throw std::runtime_error(r.error().to_string());
  }
}

}  // namespace quorvella_test
