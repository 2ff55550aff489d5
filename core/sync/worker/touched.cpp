/*
 * Collects the rows a sync step wrote and later turns them into hub events, judging mostly by
 * which tables were touched and reading a few rows to find the run or video behind an id. `add`
 * fills the map, and `events_in` walks it film by film through `film_events`, then puts the step's
 * ready-made events at the end. The look-ups read the database as it stands at that moment, so
 * `events_in` belongs after the step's writes.
 */
#include "core/sync/worker/touched.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/db/sqlite.hpp"

namespace quorvella_core::sync::worker {

namespace ev = hub::events;

namespace {

// Asks whether a table has an entry, whatever ids it holds. The map compares by `std::string`
// alone, so each name is copied into one.
bool any_of(const Touched::Tables& tables, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return tables.contains(std::string(n)); });
}

// The first ids of a table, at most `Touched::looked_up`.
std::vector<std::string> first_ids(const Touched::Tables& tables, const std::string& table) {
  // The set is sorted, so with 40 ids the 16 that sort first come out, not the 16 touched last.
  std::vector<std::string> out;
  auto it = tables.find(table);
  if (it == tables.end()) return out;
  for (const std::string& id : it->second) {
    if (out.size() == Touched::looked_up) break;
    out.push_back(id);
  }
  return out;
}

// None when the row is missing, its value NULL or the read fails.
std::optional<std::string> look_up(const db::Connection& c, std::string_view sql, const std::string& id) {
  // The outer optional is the row and the inner one the column, so a NULL value comes back as none
  // through the last return.
  auto v = c.query_optional<std::optional<std::string>>(sql, id);
  if (!v || !v.value()) return std::nullopt;
  return *v.value();
}

template <class E>
void each(std::vector<hub::AppEvent>& out, const std::string& film, const std::set<std::string>& ids) {
  // Capped again because a set may join ids of several tables: 16 from `runs` and 16 others
  // reached through `images` still make 16 events.
  std::size_t n = 0;
  for (const std::string& id : ids) {
    if (n++ == Touched::looked_up) break;
    out.push_back(E{film, id});
  }
}

void film_events(const db::Connection& c, const std::string& film, const Touched::Tables& t,
                 std::vector<hub::AppEvent>& out) {
  if (t.contains("scenes")) {
    out.push_back(ev::ScenesChanged{film});
    out.push_back(ev::AssetsChanged{film});
  }
  if (any_of(t, {"canvases", "canvas_nodes", "notes", "canvas_views", "images", "videos"})) {
    out.push_back(ev::CanvasChanged{film, std::nullopt, std::nullopt, std::string("pull"), std::nullopt});
  }

  // An event is made per run, so the ids are gathered in sets first: a run touched itself and
  // through five of its images is announced once.
  std::set<std::string> image_runs;
  std::set<std::string> video_runs;
  for (const std::string& id : first_ids(t, "runs")) {
    auto media = c.query_optional<std::optional<std::string>>("SELECT media FROM runs WHERE id = ?1", id);
    if (media && media.value() && media.value()->has_value()) {
      (**media.value() == "video" ? video_runs : image_runs).insert(id);
    } else {
      // With the row gone, its media NULL or the read failed, the kind of run is unknown, so both
      // kinds are announced.
      image_runs.insert(id);
      video_runs.insert(id);
    }
  }
  for (const std::string& id : first_ids(t, "images")) {
    if (auto run = look_up(c, "SELECT run_id FROM images WHERE id = ?1", id)) image_runs.insert(*run);
  }
  each<ev::RunChanged>(out, film, image_runs);
  each<ev::VideoRunChanged>(out, film, video_runs);

  if (any_of(t, {"images", "run_references"})) out.push_back(ev::ScenesChanged{film});

  std::set<std::string> videos;
  for (const std::string& id : first_ids(t, "videos")) videos.insert(id);
  // A mark or note whose row can't be read names no video. A flag rather than a count, so ten such
  // rows add a single event without an id.
  bool unknown = false;
  for (const auto& [table, sql] : {std::pair<std::string, std::string_view>{"video_marks", "SELECT video_id FROM video_marks WHERE id = ?1"},
                                   {"video_notes", "SELECT video_id FROM video_notes WHERE id = ?1"}}) {
    for (const std::string& id : first_ids(t, table)) {
      if (auto video = look_up(c, sql, id)) {
        videos.insert(*video);
      } else {
        unknown = true;
      }
    }
  }
  each<ev::VideoChanged>(out, film, videos);
  if (unknown) out.push_back(ev::VideoChanged{film, ""});

  if (any_of(t, {"generator_state", "video_generator_state"})) out.push_back(ev::GeneratorChanged{film});
  if (t.contains("uploads")) {
    out.push_back(ev::GeneratorEdited{film});
    out.push_back(ev::AssetsChanged{film});
  }
  if (any_of(t, {"conversations", "messages", "chat_turns", "chat_steps"})) out.push_back(ev::ChatsChanged{film});
  if (any_of(t, {"notifications", "notes", "video_notes"})) out.push_back(ev::NotificationsChanged{});
  if (any_of(t, {"brief_versions", "project_files", "projects"})) out.push_back(ev::ProjectContextChanged{film});
}

}  // namespace

void Touched::add(const std::optional<std::string>& project_id, std::string_view table, std::string_view row_id) {
  // The entry is made before the size is looked at, which is why the 65th id is dropped while its
  // table still counts as touched.
  std::set<std::string>& ids = rows[project_id][std::string(table)];
  if (ids.size() < kept) ids.emplace(row_id);
}

std::vector<hub::AppEvent> Touched::events_in(const db::Connection& c) const {
  std::vector<hub::AppEvent> out;
  for (const auto& [film, tables] : rows) {
    if (!film) {
      // Of the rows that belong to no film, `user_settings` alone leads to an event.
      if (tables.contains("user_settings")) out.push_back(ev::SettingsChanged{});
      continue;
    }
    film_events(c, *film, tables, out);
  }
  bool told = false;
  // This event names no film, so three films with new notes would send it three times. `exchange`
  // gives false for the first, which stays, and true for the later ones. The step's own events are
  // added afterwards and so aren't thinned out.
  std::erase_if(out, [&](const hub::AppEvent& e) {
    if (!e.get_if<ev::NotificationsChanged>()) return false;
    return std::exchange(told, true);
  });
  out.insert(out.end(), events.begin(), events.end());
  return out;
}

std::vector<std::string> Touched::brief_films() const {
  std::vector<std::string> out;
  for (const auto& [film, tables] : rows) {
    if (film && any_of(tables, {"brief_versions", "projects"})) out.push_back(*film);
  }
  return out;
}

}  // namespace quorvella_core::sync::worker
