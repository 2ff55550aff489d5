/*
 * Builds the core the api tests run on and reads back what a call did to it. The runtime and the
 * assistant are declared ahead of the core because its construction uses both, and the receiver
 * comes after it because it subscribes to the core's hub. Tests drain the events, count the outbox
 * and dump the film's rows as text, so two dumps compare with ==.
 */
#include "tests/core/api/fixture.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "tests/support/migrate_to.hpp"

namespace quorvella_test {

namespace api = quorvella_core::api;
namespace json = quorvella_base::json;

Facade::Facade()
    : core{db(),
           quorvella_core::hub::Hub(),
           quorvella_core::runs::Runner(db(), quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()),
           assistant,
           dir / "films",
           quorvella_core::variants::start(db(), 0),
           false,
           nullptr,
           nullptr,
           &rt} {}

std::vector<std::string> Facade::events() {
  std::vector<std::string> out;
  // Reading empties the queue, so a test also calls this just to drop the events of its own setup.
  while (auto got = rx_.try_recv()) {
    const auto* event = std::get_if<quorvella_core::hub::AppEvent>(&*got);
    if (event == nullptr) continue;
    const json::value v = quorvella_core::hub::to_json(*event);
    std::string line(event->type());
    for (const char* key : {"project_id", "run_id", "video_id"}) {
      if (const auto* field = v.as_object().if_contains(key); field && field->is_string())
        line += " " + std::string(field->as_string());
    }
    out.push_back(line);
  }
  return out;
}

std::int64_t Facade::outbox() const {
  return db().read()->query_value<std::int64_t>("SELECT count(*) FROM sync_outbox").value();
}

std::string Facade::dump(const std::string& project) const {
  std::string out;
  for (const char* table : {"projects", "scenes", "runs", "images", "generator_state", "user_settings", "events"}) {
    // The projects table knows the film by its own id; the other film tables point to it.
    const std::string where = std::string(table) == "projects" ? "id" : "project_id";
    // Read whole, without a film filter, so a change made for another film shows here too.
    if (std::string(table) == "user_settings") {
      out += q("SELECT * FROM user_settings ORDER BY rowid");
      continue;
    }
    out += q(fmt::format("SELECT * FROM {} WHERE {} = '{}' ORDER BY rowid", table, where, project));
  }
  return out;
}

void Facade::share(const std::string& project, const std::optional<std::string>& role) {
  sql(fmt::format("UPDATE projects SET account_id = 'usr_owner', role = {} WHERE id = '{}'",
                  role ? "'" + *role + "'" : "NULL", project));
}

void Facade::sign_in(const std::string& user) {
  // A second sign-in replaces the person instead of failing on the key.
  sql(fmt::format("INSERT INTO settings (key, value) VALUES ('user_id', '{}') ON CONFLICT (key) DO UPDATE SET "
                  "value = excluded.value",
                  user));
}

std::shared_ptr<FakeMedia> Facade::with_media() {
  auto media = FakeMedia::make(&db());
  core.cloud_media = media;
  return media;
}

}  // namespace quorvella_test
