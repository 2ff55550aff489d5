#pragma once
// A database opened as the program opens it, and films, runs and rows written straight into it
// under "pull" (so nothing of the seeding reaches the outbox).

#include <filesystem>
#include <string>
#include <string_view>

#include "core/db/db.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/command.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test::bring {

// Writes `bytes` at `p`, making the folders it needs.
inline void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, bytes);
}

struct Fixture {
  TempDir dir;
  quorvella_core::db::Db db = open_db(dir / "quorvella.db");

  // Runs `sql` on the writer under "pull".
  void seed(const std::string& sql) const {
    quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] { exec(*db.conn(), sql); });
  }
  void sign_in(const std::string& account) const {
    seed("INSERT INTO settings (key, value) VALUES ('user_id', '" + account +
         "') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  }
  // A film of its own name; `account` "NULL" for one only on this computer.
  void film(const std::string& id, const std::string& account = "NULL", const std::string& created = "t0") const {
    seed("INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) VALUES ('" + id + "', '" +
         id + "', '" + id + "', '/films/" + id + "', '/films/" + id + "/context.md', '" + created + "', " + account +
         ")");
  }
  void run(const std::string& id, const std::string& film, const std::string& status,
           const std::string& media = "image", const std::string& note = "") const {
    seed(
        "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, status_note, origin, created_at, "
        "updated_at, media) VALUES ('" +
        id + "', '" + film + "', 'm', 'p', '{}', '" + status + "', " +
        (note.empty() ? std::string("NULL") : "'" + note + "'") + ", 'user', 't0', 't0', '" + media + "')");
  }
  std::string text(const std::string& sql) const { return rows(*db.read(), sql); }
};

}  // namespace quorvella_test::bring

namespace quorvella_test::bring {

// Whether `text` is `prefix`, "_" and 32 lower-case hexadecimal digits.
inline bool is_id(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + 33 || !text.starts_with(prefix) || text[prefix.size()] != '_') return false;
  for (char ch : text.substr(prefix.size() + 1)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace quorvella_test::bring
