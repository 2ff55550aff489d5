/*
 * Keeps a numbered history of row changes for each film and each person, and serves clients that
 * push batches and pull what they lack. answer() routes a request to its handler. mutate() checks
 * a batch, then in one transaction writes the accepted changes through Writer, files mention
 * notifications in other people's histories and stores the reply. A write adds to `sync_changes`
 * and brings `sync_rows` up to date, where a row's version is the seq that last wrote it.
 * Doorbells ring after the commit. Members are asked before the store's lock is taken, since they
 * take their own lock first.
 */
#include "server/sync.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <array>
#include <set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/params_view.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "base/json.hpp"
#include "server/account.hpp"
#include "server/generations.hpp"
#include "server/live.hpp"
#include "server/members.hpp"
#include "server/sql.hpp"
#include "server/store.hpp"
#include "server/workspaces.hpp"

namespace quorvella_server {

namespace json = boost::json;
namespace qjson = quorvella_base::json;

namespace {

// The per-person tables: their rows belong to one person and travel in that person's history.
constexpr std::array<std::string_view, 9> per_person = {
    "generator_state", "video_generator_state", "conversations", "messages",     "chat_turns",
    "chat_steps",      "canvas_views",          "user_settings", "notifications"};

bool is_per_person(std::string_view table) {
  return std::find(per_person.begin(), per_person.end(), table) != per_person.end();
}

// The prefix keeps a film and a person with the same id apart: "x" gives "p/x" and "u/x".
std::string film_history(std::string_view project) { return fmt::format("p/{}", project); }
std::string user_history(std::string_view user) { return fmt::format("u/{}", user); }

Knob refused_with(int status, std::string_view error) {
  return Knob::json(status, qjson::write(json::object{{"error", error}}));
}

// `head` is the last seq given out, `floor` the highest one trimmed away. Changes that can still
// be pulled have a seq above `floor`.
struct Position {
  std::int64_t head = 0;
  std::int64_t floor = 0;
};

Position position(sqlite3* db, const std::string& history) {
  Sql q(db, "SELECT head, floor FROM sync_histories WHERE history = ?1");
  q.bind(1, history);
  // A history nobody has written is at 0 and 0, so its first change gets seq 1.
  if (!q.step()) return {};
  return {q.integer(0), q.integer(1)};
}

struct Stored {
  json::object row;
  std::int64_t version = 0;
};

// Text that isn't a JSON object reads as an empty one, so a bad row doesn't fail the whole answer.
json::object object_of(const std::string& text) {
  auto v = qjson::parse_strict(text);
  if (v && v.value().is_object()) return v.value().as_object();
  return {};
}

// None when the row was never written or was removed by a "delete". A row marked with "deleted_at"
// is still stored and is found here; live_row() tells it apart.
std::optional<Stored> stored(sqlite3* db, const std::string& history, std::string_view entity, std::string_view id) {
  Sql q(db, "SELECT row_json, version FROM sync_rows WHERE history = ?1 AND entity = ?2 AND entity_id = ?3");
  q.bind(1, history).bind(2, entity).bind(3, id);
  if (!q.step()) return std::nullopt;
  return Stored{object_of(q.text(0)), q.integer(1)};
}

json::value current_of(const std::optional<Stored>& s) {
  // An empty object and not null, because mutate() leaves a null `current` out of its reply, while
  // a client should see that the row is gone.
  if (!s) return json::object{};
  return json::object{{"row", s->row}, {"version", s->version}};
}

bool live_row(const json::object& row) {
  const auto* d = row.if_contains("deleted_at");
  return d == nullptr || d->is_null();
}

// None both for a missing key and for a value that isn't a string.
std::optional<std::string> string_at(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

// The synced tables, with the number of their key columns: a change of any other is junk.
constexpr std::array<std::pair<std::string_view, int>, 23> tables = {{
    {"projects", 1},      {"scenes", 1},         {"runs", 1},          {"run_references", 2},
    {"images", 1},        {"uploads", 1},        {"project_files", 1}, {"brief_versions", 1},
    {"canvases", 1},      {"canvas_nodes", 1},   {"notes", 1},         {"videos", 1},
    {"video_marks", 1},   {"video_notes", 1},    {"generator_state", 2}, {"video_generator_state", 2},
    {"conversations", 2}, {"messages", 2},       {"chat_turns", 2},    {"chat_steps", 2},
    {"canvas_views", 2},  {"user_settings", 2},  {"notifications", 2},
}};

// An id as the clients make them: printable, no path separator, not "." or "..".
bool id_like(std::string_view id) {
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  // Taken as unsigned, so the bytes of UTF-8 letters (0x80 and up) aren't negative and don't count
  // as control characters.
  return std::none_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '/' || c == '\\'; });
}

// A change the relay may keep and send on: a known table, an op it knows, a key of that table's
// shape (one id, or a JSON array of its columns' ids and positions), a row that is an object.
bool well_formed(const json::value& v) {
  const json::object* c = v.if_object();
  if (c == nullptr) return false;
  const auto entity = string_at(*c, "entity");
  // A missing entity equals no table name, so it ends up at end() like an unknown one.
  const auto table = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return entity == t.first; });
  const auto op = string_at(*c, "op");
  const auto id = string_at(*c, "entity_id");
  // The end() test has to come before `table->second` is read further down.
  if (table == tables.end() || !id || !(op == "insert" || op == "update" || op == "delete")) return false;
  // A missing row and a null one both pass, as a delete needs none.
  if (const auto* row = c->if_contains("row"); row && !row->is_object() && !row->is_null()) return false;
  // With one key column the id stands as it is, such as "s1". With two it must be JSON text such
  // as ["r1",0], holding exactly two parts.
  if (table->second == 1) return id_like(*id);
  auto key = qjson::parse_strict(*id);
  if (!key || !key.value().is_array() || key.value().as_array().size() != static_cast<std::size_t>(table->second))
    return false;
  return std::all_of(key.value().as_array().begin(), key.value().as_array().end(), [](const json::value& part) {
    // A position is an integer; a string part has to keep the same rules as a plain id.
    return part.is_int64() || (part.is_string() && id_like(part.as_string()));
  });
}

// Whose a per-person row is: the "user_id" of its key (a JSON array, "user_id" first only in
// user_settings), which a row it carries must not contradict. None when the key doesn't read.
std::optional<std::string> person_of(std::string_view table, const json::object& change) {
  // For "messages" the key ["m1","u7"] gives "u7"; for "user_settings" the key ["u7","theme"]
  // gives "u7" too. mutate() compares the answer with the signer, so none refuses the batch just
  // as another person's id does.
  const auto* id = change.if_contains("entity_id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  auto key = qjson::parse_strict(id->as_string());
  if (!key || !key.value().is_array() || key.value().as_array().size() != 2) return std::nullopt;
  const json::value& user = key.value().as_array()[table == "user_settings" ? 0 : 1];
  if (!user.is_string()) return std::nullopt;
  // A row without "user_id" is fine, as the key has named the person. One that names somebody else
  // makes the change nobody's.
  if (const auto* row = change.if_contains("row"); row && row->is_object())
    if (const auto* in_row = row->as_object().if_contains("user_id"); in_row && *in_row != user) return std::nullopt;
  return std::string(user.as_string());
}

// The changes one batch writes into a history, seq after seq.
struct Writer {
  sqlite3* db = nullptr;
  std::string history;
  std::optional<std::string> project;
  std::string mutation_id;
  std::string sender;
  // Must be read with position() inside the same transaction before the first write(). A stale
  // head would give out a seq that is already taken.
  Position at;
  // The seq of the first change written. Seqs start at 1, so 0 means nothing has been written.
  std::int64_t first = 0;

  // Logs one change and brings the stored row to the same state, both under the new seq. `row` is
  // the whole row after the change, not just the columns sent, and is none for a delete.
  std::int64_t write(std::string_view entity, std::string_view id, std::string_view op,
                     const std::optional<json::object>& row) {
    // Counted in memory: from a head of 41 the next change gets 42. finish() stores the final
    // head.
    const std::int64_t seq = ++at.head;
    if (first == 0) first = seq;
    std::optional<std::string> row_text = row ? std::optional(qjson::write(*row)) : std::nullopt;
    // In a person's history there is no film for the whole batch, so the film is taken from the
    // row's own "project_id" when it has one.
    std::optional<std::string> owner = project;
    if (!owner && row) owner = string_at(*row, "project_id");
    Sql c(db,
          "INSERT INTO sync_changes (history, seq, entity, entity_id, op, row_json, project_id, mutation_id, sender) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    c.bind(1, history).bind(2, seq).bind(3, entity).bind(4, id).bind(5, op).bind(6, row_text).bind(7, owner);
    c.bind(8, mutation_id).bind(9, sender).run();
    // The row goes but its change stays in `sync_changes`, which is how other clients learn of the
    // delete when they pull.
    if (op == "delete") {
      Sql d(db, "DELETE FROM sync_rows WHERE history = ?1 AND entity = ?2 AND entity_id = ?3");
      d.bind(1, history).bind(2, entity).bind(3, id).run();
    } else {
      Sql u(db,
            "INSERT INTO sync_rows (history, entity, entity_id, row_json, version, project_id) VALUES (?1, ?2, ?3, ?4, "
            "?5, ?6) ON CONFLICT (history, entity, entity_id) DO UPDATE SET row_json = excluded.row_json, version = "
            "excluded.version");
      u.bind(1, history).bind(2, entity).bind(3, id).bind(4, row_text.value_or("{}")).bind(5, seq).bind(6, owner).run();
    }
    return seq;
  }

  // Call it after the last write() and before the commit, or the next batch would start from the
  // old head and collide on (history, seq). An existing history keeps its stored floor; `at.floor`
  // is used only when the history is new.
  void finish() {
    Sql h(db,
          "INSERT INTO sync_histories (history, head, floor) VALUES (?1, ?2, ?3) ON CONFLICT (history) DO UPDATE SET "
          "head = excluded.head");
    h.bind(1, history).bind(2, at.head).bind(3, at.floor).run();
  }
};

// The stored row with the change's columns laid over it.
json::object merged(const std::optional<Stored>& s, const std::optional<json::object>& row) {
  // A column the change leaves out keeps its value, and one sent as null becomes null:
  // {"a":1,"b":2} with {"b":null} gives {"a":1,"b":null}.
  json::object out = s ? s->row : json::object{};
  if (row)
    for (const auto& [k, v] : *row) out[k] = v;
  return out;
}

// Another live row of the history whose `column` holds `value` (JSON compared as written).
std::optional<std::pair<std::string, Stored>> other_with(sqlite3* db, const std::string& history, std::string_view entity,
                                                          std::string_view id, std::string_view column,
                                                          const json::value& value) {
  // Looks through all rows of that table in the history, since the column lives inside the JSON
  // text and has no index. The row itself is left out, so saving a row unchanged doesn't clash
  // with itself.
  Sql q(db, "SELECT entity_id, row_json, version FROM sync_rows WHERE history = ?1 AND entity = ?2 AND entity_id <> ?3");
  q.bind(1, history).bind(2, entity).bind(3, id);
  const std::string want = qjson::write(value);
  while (q.step()) {
    json::object row = object_of(q.text(1));
    if (!live_row(row)) continue;
    const auto* v = row.if_contains(column);
    // A missing column counts as null, so a row without the column matches a wanted null.
    const std::string has = v ? qjson::write(*v) : std::string("null");
    if (has == want) return std::pair{q.text(0), Stored{std::move(row), q.integer(2)}};
  }
  return std::nullopt;
}

// Moves the loser canvas's nodes and notes onto the winner, as changes of the history.
void fold_canvas(Writer& w, const std::string& loser, const std::string& winner) {
  for (std::string_view table : {std::string_view("canvas_nodes"), std::string_view("notes")}) {
    std::vector<std::pair<std::string, json::object>> moving;
    {
      // The rows are gathered first and the SELECT is finished before anything is written.
      // Updating the table while stepping through it could bring up a row twice.
      Sql q(w.db, "SELECT entity_id, row_json FROM sync_rows WHERE history = ?1 AND entity = ?2");
      q.bind(1, w.history).bind(2, table);
      while (q.step()) {
        json::object row = object_of(q.text(1));
        // Rows marked as deleted move too, as live_row() isn't asked.
        if (string_at(row, "canvas_id") == loser) moving.emplace_back(q.text(0), std::move(row));
      }
    }
    for (auto& [id, row] : moving) {
      row["canvas_id"] = winner;
      // Each move is a change with its own seq, so clients that hold the loser's nodes hear of it
      // by pulling.
      w.write(table, id, "update", row);
    }
  }
}

// 19 characters, without the "Z" that the store's own stamps carry. mutate() compares it with the
// first 19 characters of a client's stamp.
std::string stamp_of(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}", std::chrono::floor<std::chrono::seconds>(t));
}

// The people a note's text mentions, by the token "@[name](u:id)" (a name of 1 to 80 characters
// without "]" or line breaks, an id of 1 to 64 letters, digits, "_" or "-"), each once, in order.
std::vector<std::string> mentioned(std::string_view text) {
  auto id_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  std::vector<std::string> out;
  // For "@[Bo](u:u7)": `at` is 0, `close` 4, the name "Bo", "(u:" stands at 5, and the id runs
  // from 8 up to the ")" at 10, so its length is 2. After a match or a miss the search goes on one
  // character later, so a broken token doesn't hide a good one behind it.
  for (std::size_t at = text.find("@["); at != std::string_view::npos; at = text.find("@[", at + 1)) {
    // The first "]" or line break, whichever comes sooner; a line break there means this isn't a
    // token.
    const std::size_t close = text.find_first_of("]\r\n", at + 2);
    if (close == std::string_view::npos || text[close] != ']' || close == at + 2) continue;
    // Characters, not bytes: UTF-8 continuation bytes don't count.
    const std::string_view name = text.substr(at + 2, close - at - 2);
    const auto chars = std::count_if(name.begin(), name.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    // When "]" is the last character, `close + 1` equals the size, for which substr() gives an
    // empty view and doesn't throw.
    if (chars > 80 || text.substr(close + 1, 3) != "(u:") continue;
    std::size_t end = close + 4;
    while (end < text.size() && id_char(text[end])) ++end;
    const std::size_t length = end - (close + 4);
    // The scan ends at the first character an id can't have, which must be the closing bracket. So
    // "(u:a b)" is no mention.
    if (length == 0 || length > 64 || end >= text.size() || text[end] != ')') continue;
    std::string id(text.substr(close + 4, length));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// The mention notification of a note (or video note) row for the person it names.
json::object mention_row(const std::string& for_user, const std::string& project, const std::string& actor,
                         const std::string& actor_name, std::string_view source, const std::string& note_id,
                         const json::object& note) {
  // A column the note lacks, or holds as something other than a string, is sent as null, so the
  // notification has the same columns for both kinds of note.
  auto column = [&](std::string_view key) -> json::value {
    if (auto v = string_at(note, key)) return json::value(*v);
    return nullptr;
  };
  // A reply belongs to its parent's thread; a note without a parent starts its own.
  const auto parent = string_at(note, "parent_id");
  // Built from the note and the person, so note "n1" naming "u7" gives "ntf_n1_u7" each time. One
  // note can't leave a person two notification rows.
  return json::object{{"id", fmt::format("ntf_{}_{}", note_id, for_user)},
                      {"user_id", for_user},
                      {"project_id", project},
                      {"kind", "mention"},
                      {"actor_id", actor},
                      {"actor_name", actor_name},
                      {"source", source},
                      {"note_id", note_id},
                      {"thread_id", parent.value_or(note_id)},
                      {"canvas_id", column("canvas_id")},
                      {"image_id", column("image_id")},
                      {"video_id", column("video_id")},
                      {"text", string_at(note, "text").value_or("")},
                      {"created_at", string_at(note, "created_at").value_or(stamp_of(std::chrono::system_clock::now()))},
                      {"read_at", nullptr},
                      {"scene_id", nullptr},
                      {"node_id", column("node_id")}};
}

struct Query {
  std::map<std::string, std::string> values;
  // None when the key is missing, isn't a number, is too large or has something after the digits,
  // such as "12x". The callers then use their default and don't refuse the request.
  std::optional<std::int64_t> integer(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    try {
      std::size_t used = 0;
      const std::int64_t n = std::stoll(it->second, &used);
      if (used != it->second.size()) return std::nullopt;
      return n;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

Query query_of(const std::string& text) {
  Query q;
  try {
    // Iterating gives decoded keys and values. Of a repeated key the last one counts, and a key
    // without "=" has an empty value.
    for (const auto& p : boost::urls::params_view(text)) q.values[p.key] = p.has_value ? p.value : std::string();
  } catch (const std::exception&) {
    q.values.clear();  // not a query: nothing in it counts
  }
  return q;
}

// Reads columns by number, in the order of the SELECT in changes_after(); the two have to change
// together.
json::object change_json(const Sql& q, const std::string& user) {
  json::object c;
  c["seq"] = q.integer(0);
  c["entity"] = q.text(1);
  c["entity_id"] = q.text(2);
  c["op"] = q.text(3);
  auto row = q.maybe(4);
  // A delete has no row, which is sent as null.
  c["row"] = row ? json::value(object_of(*row)) : json::value(nullptr);
  if (auto p = q.maybe(5)) c["project_id"] = *p;
  if (auto m = q.maybe(6)) c["mutation_id"] = *m;
  // Lets a client know its own changes coming back. What record() writes has an empty sender.
  c["mine"] = q.text(7) == user;
  return c;
}

// The changes of a history after `since`: at most `limit`, and whether more follow.
std::pair<json::array, bool> changes_after(sqlite3* db, const std::string& history, std::int64_t since,
                                          std::int64_t limit, const std::string& user) {
  Sql q(db,
        "SELECT seq, entity, entity_id, op, row_json, project_id, mutation_id, sender FROM sync_changes WHERE history "
        "= ?1 AND seq > ?2 ORDER BY seq LIMIT ?3");
  // One more than asked for, to learn whether there is more without a second query: for a limit of
  // 500 up to 501 rows are read, and the 501st sets `more` but isn't sent.
  q.bind(1, history).bind(2, since).bind(3, limit + 1);
  json::array out;
  bool more = false;
  while (q.step()) {
    if (static_cast<std::int64_t>(out.size()) == limit) {
      more = true;
      break;
    }
    out.push_back(change_json(q, user));
  }
  return {std::move(out), more};
}

// Every row of a history by table, with its version.
json::array tables_of(sqlite3* db, const std::string& history) {
  // Within a table the rows come in the order in which they were last written.
  Sql q(db, "SELECT entity, row_json, version, project_id FROM sync_rows WHERE history = ?1 ORDER BY entity, version");
  q.bind(1, history);
  std::map<std::string, json::array> by_table;
  while (q.step()) {
    json::object r{{"row", object_of(q.text(1))}, {"version", q.integer(2)}};
    if (auto p = q.maybe(3)) r["project_id"] = *p;
    by_table[q.text(0)].push_back(std::move(r));
  }
  json::array out;
  for (auto& [table, rows] : by_table) out.push_back(json::object{{"table", table}, {"rows", std::move(rows)}});
  return out;
}

void set_floor(sqlite3* db, const std::string& history, std::int64_t floor) {
  // Floor first, then the deletes: if the second statement fails, clients below the floor are
  // already told so and don't get a history with a hole. `sync_rows` isn't touched, so a snapshot
  // is still complete.
  Sql h(db,
        "INSERT INTO sync_histories (history, head, floor) VALUES (?1, 0, ?2) ON CONFLICT (history) DO UPDATE SET "
        "floor = excluded.floor");
  h.bind(1, history).bind(2, floor).run();
  Sql d(db, "DELETE FROM sync_changes WHERE history = ?1 AND seq <= ?2");
  d.bind(1, history).bind(2, floor).run();
}

}  // namespace

void Relay::refuse(const std::string& table, const std::string& row_id, const std::string& reason) {
  std::lock_guard lock(mutex_);
  // An empty reason lifts the refusal. mutate() copies the table as it starts, so a change here
  // counts from the next batch.
  if (reason.empty())
    refusals_.erase({table, row_id});
  else
    refusals_[{table, row_id}] = reason;
}

void Relay::window(std::chrono::seconds w) {
  std::lock_guard lock(mutex_);
  // How old a batch's "first_sent_at" may be before mutate() answers "stale_batch".
  window_ = w;
}

void Relay::limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // The largest batch body in bytes; a body of exactly this size is still taken.
  limit_ = bytes;
}

// Sets answers that mutate() gives in place of its own, after it has kept the batch. The count of
// those served starts again at 0.
void Relay::after_mutate(std::vector<Knob> knobs) {
  std::lock_guard lock(mutex_);
  after_ = std::move(knobs);
  after_served_ = 0;
}

// Drops changes up to and including `floor`. A client pulling from below it gets 410 and has to
// take a snapshot.
void Relay::trim(const std::string& project, std::int64_t floor) {
  store_->with([&](sqlite3* db) { set_floor(db, film_history(project), floor); });
}

// As trim(), but pull_user() answers a client below the floor with the whole tables at once and
// not with 410.
void Relay::trim_user(const std::string& user, std::int64_t floor) {
  store_->with([&](sqlite3* db) { set_floor(db, user_history(user), floor); });
}

std::int64_t Relay::head(const std::string& project) const {
  return store_->with([&](sqlite3* db) { return position(db, film_history(project)).head; });
}

// Moves the person's head without writing a change, because the film list isn't a synced row:
// pull_user() sends it whole each time. From head 7 this gives 8 with no change numbered 8, so
// gaps in a person's seqs are normal.
void Relay::films_changed(const std::string& user) {
  if (!store_) return;
  const std::int64_t head = store_->with([&](sqlite3* db) {
    Sql h(db,
          "INSERT INTO sync_histories (history, head, floor) VALUES (?1, 1, 0) ON CONFLICT (history) DO UPDATE SET "
          "head = head + 1 RETURNING head");
    h.bind(1, user_history(user));
    if (!h.step()) throw SqlFailed(sqlite3_errmsg(db));
    return h.integer(0);
  });
  live_.to_doorbells({qjson::write(json::object{{"t", "user"}, {"h", head}})}, user);
}

// Writes rows for the server itself, so none of mutate()'s checks on roles, authors or versions
// apply. Does nothing without a store or without rows.
void Relay::record(const std::string& project, const std::string& mutation_id, const std::vector<Row>& rows) {
  if (!store_ || rows.empty()) return;
  // Lives outside the transaction because its final head is needed for the doorbell afterwards.
  Writer w;
  w.history = film_history(project);
  w.project = project;
  w.mutation_id = mutation_id;
  w.sender = "";  // the service: nobody's own change
  store_->with([&](sqlite3* db) {
    w.db = db;
    unit(db, [&] {
      w.at = position(db, w.history);
      for (const Row& r : rows) {
        // Read inside the transaction, so an id that comes twice in `rows` is an insert first and
        // an update next, the second laid over the first.
        const auto existing = stored(db, w.history, r.entity, r.id);
        w.write(r.entity, r.id, existing ? "update" : "insert", merged(existing, r.row));
      }
      w.finish();
    });
  });
  // Rung once the commit is done and the store's lock is free, so a client that pulls at once
  // finds the change.
  live_.to_doorbells({qjson::write(json::object{{"t", "head"}, {"p", project}, {"h", w.at.head}})});
}

// Gives rows marked with "deleted_at" too; a caller that wants live ones has to sort them out.
std::vector<json::object> Relay::rows_of(const std::string& project, const std::string& entity) const {
  if (!store_) return {};
  return store_->with([&](sqlite3* db) {
    Sql q(db, "SELECT row_json FROM sync_rows WHERE history = ?1 AND entity = ?2");
    q.bind(1, film_history(project)).bind(2, entity);
    std::vector<json::object> out;
    while (q.step()) out.push_back(object_of(q.text(0)));
    return out;
  });
}

// None means the path isn't one of these, or there is no store. Anything the handlers throw ends
// here: the details go to the log, the client gets a bare 500.
std::optional<Knob> Relay::answer(const std::string& user, const Recorded& r) {
  if (!store_) return std::nullopt;
  try {
    if (r.method == "POST" && r.path == "/v1/mutate") return mutate(user, r.body);
    if (r.method == "GET" && r.path == "/v1/pull") return pull(user, r);
    if (r.method == "GET" && r.path == "/v1/pull/user") return pull_user(user, r);
    if (r.method == "GET" && r.path == "/v1/snapshot") return snapshot(user, r);
    if (r.method == "POST" && r.path == "/v1/projects/claim") return claim(user, r.body);
  } catch (const std::exception& e) {
    spdlog::error("server: the sync relay failed: {}", e.what());
    return refused_with(500, "server_error");
  }
  return std::nullopt;
}

Knob Relay::claim(const std::string& user, const std::string& body) {
  auto doc = qjson::parse_strict(body);
  if (!doc || !doc.value().is_object()) return refused_with(400, "bad_claim");
  const auto project = string_at(doc.value().as_object(), "project");
  const auto claim_id = string_at(doc.value().as_object(), "claim");
  if (!project || !claim_id || project->empty() || claim_id->empty()) return refused_with(400, "bad_claim");
  // A film the account made without a claim is another computer's too.
  const bool made = members_.has_film(*project);
  const bool ours = store_->with([&](sqlite3* db) {
    Sql q(db, "SELECT user_id, claim_id FROM claims WHERE project_id = ?1");
    q.bind(1, *project);
    // A claim on record decides by itself. Asking again with the same claim id answers true, so a
    // lost reply can be retried; the same user with another claim id gets false.
    if (q.step()) return q.text(0) == user && q.text(1) == *claim_id;
    if (made) return false;
    // Looking and inserting happen under one hold of the store's lock, so of two claims arriving
    // together one finds the other's row.
    Sql i(db, "INSERT INTO claims (project_id, user_id, claimed_at, claim_id) VALUES (?1, ?2, ?3, ?4)");
    i.bind(1, *project).bind(2, user).bind(3, stamp_of(std::chrono::system_clock::now())).bind(4, *claim_id).run();
    return true;
  });
  return Knob::json(200, qjson::write(json::object{{"ours", ours}}));
}

// The order of the checks matters: shape and ownership of the rows, then a resent batch, then age,
// then membership, and last the transaction. A batch refused before the transaction leaves no
// changes and no stored reply. Inside it changes are judged one by one, so a batch can be kept in
// part, with the rest listed in "rejected".
Knob Relay::mutate(const std::string& user, const std::string& body) {
  std::map<std::pair<std::string, std::string>, std::string> refusals;
  std::chrono::seconds window{};
  {
    // Copied and let go, so `mutex_` isn't held while the members and the store are asked.
    std::lock_guard lock(mutex_);
    if (body.size() > limit_) return refused_with(413, "too_large");
    refusals = refusals_;
    window = window_;
  }
  auto doc = qjson::parse_strict(body);
  if (!doc || !doc.value().is_object()) return refused_with(400, "bad_batch");
  const json::object& batch = doc.value().as_object();
  const auto id = string_at(batch, "mutation_id");
  const auto* changes = batch.if_contains("changes");
  const auto* project_v = batch.if_contains("project");
  // "project" has to be there even for the account's own batch, where it is null. Leaving it out
  // is a bad batch and not an account batch.
  if (!id || changes == nullptr || !changes->is_array() || project_v == nullptr ||
      !(project_v->is_null() || project_v->is_string()))
    return refused_with(400, "bad_batch");
  const std::optional<std::string> project =
      project_v->is_string() ? std::optional(std::string(project_v->as_string())) : std::nullopt;
  // Junk is refused whole rather than kept and sent to every member, whose programs would try it
  // again and again.
  if (!std::all_of(changes->as_array().begin(), changes->as_array().end(), well_formed))
    return refused_with(400, "bad_batch");
  // The account's batches carry its per-person rows only, and no batch carries another
  // person's: a member must never write someone else's settings or notifications.
  if (!project && std::any_of(changes->as_array().begin(), changes->as_array().end(), [](const json::value& c) {
        return !c.is_object() || !is_per_person(string_at(c.as_object(), "entity").value_or(""));
      }))
    return refused_with(400, "bad_batch");
  if (std::any_of(changes->as_array().begin(), changes->as_array().end(), [&](const json::value& c) {
        if (!c.is_object()) return false;
        const std::string entity = string_at(c.as_object(), "entity").value_or("");
        // A film's batch may carry per-person rows as long as they are the signer's own. A key
        // that doesn't read gives none, which differs from `user` and is refused.
        return is_per_person(entity) && person_of(entity, c.as_object()) != user;
      }))
    return refused_with(400, "bad_batch");

  // Known batches first: a resent one gets its stored reply.
  auto known = store_->with([&](sqlite3* db) -> std::optional<std::pair<std::string, std::string>> {
    // Looked up before the age and membership checks, so a client that missed the reply still gets
    // it when the batch has grown old or the person has left the film.
    Sql q(db, "SELECT user_id, body, reply FROM sync_batches WHERE mutation_id = ?1");
    q.bind(1, *id);
    if (!q.step()) return std::nullopt;
    return std::pair{q.text(0) + '\n' + q.text(1), q.text(2)};
  });
  if (known) {
    // The id has to come from the same user with the same body, byte for byte. Anything else under
    // a used id is refused rather than answered with a reply that doesn't belong to it.
    if (known->first == user + '\n' + body) return Knob::json(200, known->second);
    return refused_with(409, "mutation_reused");
  }
  // Both stamps have the same width, so comparing text compares times, provided the client writes
  // UTC; 19 characters cut off fractions and zone. With a window of one hour at 12:00:00, 10:59:59
  // is refused and 11:00:00 still goes. A batch without the stamp skips the check.
  if (auto first = string_at(batch, "first_sent_at");
      first && first->substr(0, 19) < stamp_of(std::chrono::system_clock::now() - window))
    return refused_with(409, "stale_batch");

  if (project) {
    if (!members_.has_film(*project)) {
      // A film nobody has made yet comes into being only through a batch that inserts its own
      // "projects" row; other batches for it get 404.
      const bool makes = std::any_of(changes->as_array().begin(), changes->as_array().end(), [&](const json::value& c) {
        return c.is_object() && string_at(c.as_object(), "entity") == "projects" &&
               string_at(c.as_object(), "op") == "insert" && string_at(c.as_object(), "entity_id") == *project;
      });
      if (!makes) return refused_with(404, "no_project");
      const bool elsewhere = store_->with([&](sqlite3* db) {
        Sql q(db, "SELECT user_id FROM claims WHERE project_id = ?1");
        q.bind(1, *project);
        // No claim at all lets the film be made; one by somebody else stops it.
        return q.step() && q.text(0) != user;
      });
      if (elsewhere) return refused_with(403, "not_member");
      // Made at most once: a batch that lost the race is judged as the winner's member below.
      (void)members_.make_film(*project, user);
    }
    const auto role = members_.role_of(user, *project);
    if (!role) return refused_with(403, "not_member");
    if (*role == "viewer") return refused_with(403, "view_only");
  }
  // An account's batch has no film role and counts as "owner". The empty string stands for a
  // person who lost the role since the check above, and fails the test for "projects" rows below.
  const std::string role = project ? members_.role_of(user, *project).value_or("") : std::string("owner");

  json::array rejected;
  // A notification to be written once all changes are through, with the note as it was stored.
  struct Naming {
    std::string user;
    std::string source;
    std::string note_id;
    json::object note;
  };
  std::vector<Naming> notes_naming;
  std::vector<std::pair<std::string, std::int64_t>> rung;  // the people told, with their history's head
  // Who of those the batch's notes name is in the film, asked before the store is held: the
  // members take their own lock before the store's.
  std::set<std::string> film_people;
  if (project) {
    for (const json::value& cv : changes->as_array()) {
      if (!cv.is_object()) continue;
      const auto* rv = cv.as_object().if_contains("row");
      if (rv == nullptr || !rv->is_object()) continue;
      // Gathered from all rows that have a text, whether or not their change is accepted later.
      // The loop below decides who is really told.
      for (const std::string& named : mentioned(string_at(rv->as_object(), "text").value_or("")))
        if (members_.role_of(named, *project)) film_people.insert(named);
    }
  }
  // The name, else the e-mail address, else the bare id. Also asked for before the store is
  // locked.
  const std::string actor_name = [&] {
    auto p = members_.accounts().person(user);
    if (p && p->name && !p->name->empty()) return *p->name;
    return p ? p->email : user;
  }();
  Writer w;
  w.history = project ? film_history(*project) : user_history(user);
  w.project = project;
  w.mutation_id = *id;
  w.sender = user;
  const std::string reply = store_->with([&](sqlite3* db) {
    w.db = db;
    // The changes, the notifications, the heads and the stored reply are committed together. A
    // resent batch therefore finds either its reply or no trace of the first try.
    exec(db, "BEGIN IMMEDIATE");
    try {
      w.at = position(db, w.history);
      std::map<std::string, std::string> folded;  // loser canvas → winner, for the batch's later changes
      std::int64_t index = -1;
      for (const json::value& cv : changes->as_array()) {
        // Counted before anything can skip the change, so the index in "rejected" is the change's
        // place in the client's own list.
        ++index;
        if (!cv.is_object()) continue;
        const json::object& c = cv.as_object();
        const std::string entity = string_at(c, "entity").value_or("");
        const std::string entity_id = string_at(c, "entity_id").value_or("");
        std::string op = string_at(c, "op").value_or("update");
        std::optional<json::object> row;
        if (const auto* rv = c.if_contains("row"); rv && rv->is_object()) row = rv->as_object();
        // Once canvas "c2" has been merged into "c1", a later node of this batch sent with
        // "canvas_id" "c2" is stored with "c1". Without this it would hang on a canvas that was
        // never written.
        if (row)
          if (auto canvas = string_at(*row, "canvas_id"); canvas && folded.contains(*canvas))
            (*row)["canvas_id"] = folded[*canvas];
        // Read within the transaction, so it sees what earlier changes of the same batch wrote.
        const auto existing = stored(db, w.history, entity, entity_id);
        auto reject = [&](std::string_view reason, json::value current) {
          json::object o{{"index", index}, {"reason", reason}};
          if (!current.is_null()) o["current"] = std::move(current);
          rejected.push_back(std::move(o));
        };
        if (auto it = refusals.find({entity, entity_id}); it != refusals.end()) {
          reject(it->second, current_of(existing));
          continue;
        }
        if (const auto* bv = c.if_contains("base_version"); bv && bv->is_int64()) {
          // The client names the version it edited. If it sends 9 and the row is at 12, somebody
          // wrote in between and the change comes back with the current row. A row that is gone is
          // "changed" too. Without "base_version" the last writer wins.
          if (!existing || existing->version != bv->as_int64()) {
            reject("changed", current_of(existing));
            continue;
          }
        }
        if (entity == "projects" && role != "owner" && role != "admin") {
          reject("full_access", current_of(existing));
          continue;
        }
        if (entity == "notes" && existing) {
          // Holds for deletes as well as edits. A stored note without an author isn't bound to
          // anyone and passes.
          if (auto author = string_at(existing->row, "author_id"); author && *author != user) {
            reject("not_owner", current_of(existing));
            continue;
          }
        }
        // An insert of a row that is already there becomes an update, so clients don't see it made
        // twice, and the steps for new canvases and new mentions are skipped.
        if (op == "insert" && existing) op = "update";
        json::object after = merged(existing, row);
        // A note is its writer's: an insert is the signer's, and no change moves it to another.
        if (entity == "notes" && op != "delete") {
          if (!existing)
            after["author_id"] = user;
          else if (const auto* author = existing->row.if_contains("author_id"))
            after["author_id"] = *author;
        }
        // Two live scenes of a film can't share a code, whether by insert or by update. Empty
        // codes may repeat, and the code of a scene marked as deleted is free again.
        if (op != "delete" && entity == "scenes" && live_row(after)) {
          if (auto code = string_at(after, "code"); code && !code->empty() &&
                                                   other_with(db, w.history, entity, entity_id, "code", json::value(std::string_view(*code)))) {
            reject("taken", current_of(existing));
            continue;
          }
        }
        if (op == "insert" && entity == "canvases" && live_row(after)) {
          const auto* scene = after.if_contains("scene_id");
          // A scene has one live canvas. When two clients each make one, the first to arrive wins
          // and the second is merged into it. A canvas without "scene_id" counts as null, so it
          // meets another without one.
          if (auto winner = other_with(db, w.history, entity, entity_id, "scene_id", scene ? *scene : json::value());
              winner) {
            // Listed under "rejected", as the canvas wasn't written, but with the winner's id and
            // row so that the client can switch to it.
            json::object o{{"index", index},
                           {"reason", "merged"},
                           {"merged_into", winner->first},
                           {"current", json::object{{"row", winner->second.row}, {"version", winner->second.version}}}};
            rejected.push_back(std::move(o));
            folded[entity_id] = winner->first;
            // Moves what the history already holds for the losing canvas; `folded` takes care of
            // what follows in this batch.
            fold_canvas(w, entity_id, winner->first);
            continue;
          }
        }
        // The whole merged row is written, so a client that pulls the change needs no earlier
        // version to apply it.
        w.write(entity, entity_id, op, op == "delete" ? std::nullopt : std::optional(after));
        // A new note naming people of the film tells each of them, as the service does.
        if (project && op == "insert" && !existing && (entity == "notes" || entity == "video_notes") && live_row(after)) {
          // Writers aren't told of their own mentions, and a name that isn't in the film is passed
          // over.
          for (const std::string& named : mentioned(string_at(after, "text").value_or("")))
            if (named != user && film_people.contains(named)) notes_naming.push_back({named, entity, entity_id, after});
        }
      }
      for (const Naming& n : notes_naming) {
        Writer to;
        to.db = db;
        to.history = user_history(n.user);
        to.mutation_id = *id;
        to.sender = user;
        // Read afresh for each notification. If two notes name the same person and the head is 4,
        // the first gets seq 5, finish() stores it, and the second starts from there and gets 6.
        to.at = position(db, to.history);
        const json::object row = mention_row(n.user, *project, user, actor_name, n.source, n.note_id, n.note);
        // Its key is (id, user_id), named as the clients name a two-column key: a JSON array.
        to.write("notifications", qjson::write(json::array{row.at("id"), row.at("user_id")}), "insert", row);
        to.finish();
        rung.emplace_back(n.user, to.at.head);
      }
      json::object out;
      // The range covers the rows moved by fold_canvas() too. It is left out when every change was
      // rejected or the batch was empty.
      if (w.first != 0) {
        out["first_seq"] = w.first;
        out["last_seq"] = w.at.head;
      }
      out["rejected"] = std::move(rejected);
      std::string text = qjson::write(out);
      w.finish();
      // Stored word for word as it is sent, so a resend gets the same answer. A batch with nothing
      // accepted is remembered as well.
      Sql b(db, "INSERT INTO sync_batches (mutation_id, user_id, body, reply) VALUES (?1, ?2, ?3, ?4)");
      b.bind(1, *id).bind(2, user).bind(3, body).bind(4, text).run();
      exec(db, "COMMIT");
      return text;
    } catch (...) {
      // Called directly, as exec() could throw and hide the first error, which goes on to answer()
      // and becomes a 500.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  });

  // The commit is done and the store's lock is free by now. An account's batch rings its own
  // person's doorbells, and a batch that wrote nothing rings none for its history.
  if (w.first != 0) {
    if (project)
      live_.to_doorbells({qjson::write(json::object{{"t", "head"}, {"p", *project}, {"h", w.at.head}})});
    else
      live_.to_doorbells({qjson::write(json::object{{"t", "user"}, {"h", w.at.head}})}, user);
  }
  for (const auto& [person, head] : rung) live_.to_doorbells({qjson::write(json::object{{"t", "user"}, {"h", head}})}, person);
  std::lock_guard lock(mutex_);
  // Comes after the commit, so a batch is kept even when the client is given one of these answers.
  // Sending it again finds the stored reply.
  if (auto k = next_knob(after_, after_served_)) return *k;
  return Knob::json(200, reply);
}

Knob Relay::pull(const std::string& user, const Recorded& r) {
  const Query q = query_of(r.query);
  auto project = q.values.find("project");
  if (project == q.values.end()) return refused_with(400, "no_project");
  if (!members_.role_of(user, project->second)) return refused_with(403, "not_member");
  const std::int64_t since = q.integer("since").value_or(0);
  // Without "limit" it is 500; 0 becomes 1 and 5000 becomes 1000.
  const std::int64_t page = std::clamp<std::int64_t>(q.integer("limit").value_or(500), 1, 1000);
  return store_->with([&](sqlite3* db) {
    const std::string history = film_history(project->second);
    const Position at = position(db, history);
    // With a floor of 10, a client at 10 needs 11 onwards and is served. One at 9 has missed a
    // trimmed change and must take a snapshot.
    if (since < at.floor) return refused_with(410, "gone");
    auto [changes, more] = changes_after(db, history, since, page, user);
    // The head is read under the same lock as the changes, so a client can see how far behind it
    // is while `more` is true.
    return Knob::json(200, qjson::write(json::object{{"changes", std::move(changes)}, {"more", more}, {"head_seq", at.head}}));
  });
}

Knob Relay::pull_user(const std::string& user, const Recorded& r) {
  const Query q = query_of(r.query);
  const std::int64_t since = q.integer("since").value_or(0);
  json::array projects;
  // Asked before the store is locked. `heads` is filled in the same order, so index i means the
  // same film in both.
  const auto films = members_.films_of(user);
  std::vector<std::int64_t> heads = store_->with([&](sqlite3* db) {
    std::vector<std::int64_t> out;
    for (const auto& f : films) out.push_back(position(db, film_history(f.project)).head);
    return out;
  });
  for (std::size_t i = 0; i < films.size(); ++i) {
    projects.push_back(json::object{{"id", films[i].project},
                                    {"head_seq", heads[i]},
                                    {"role", films[i].role},
                                    {"owner", person_record(members_.accounts(), films[i].owner, user, "owner")},
                                    {"workspace_id", nullptr}});
  }
  json::object out{{"projects", std::move(projects)},
                   {"workspaces", workspaces_.of(user)},
                   {"can_create_workspace", workspaces_.creation_allowed()}};
  store_->with([&](sqlite3* db) {
    const std::string history = user_history(user);
    const Position at = position(db, history);
    // Below the floor the changes no longer join up, so the reply carries all the rows instead,
    // marked by "snapshot".
    if (since < at.floor) {
      out["snapshot"] = true;
      out["tables"] = tables_of(db, history);
      out["head_seq"] = at.head;
      return;
    }
    // Not paged: the limit stands for "all of them". It is the 32-bit maximum so that the `limit +
    // 1` in changes_after() can't overflow.
    auto [changes, more] = changes_after(db, history, since, std::numeric_limits<std::int32_t>::max(), user);
    out["changes"] = std::move(changes);
    // The head and not the last change's seq, as films_changed() moves the head without a change.
    // The client's next "since" is then up to date.
    out["last_seq"] = at.head;
  });
  return Knob::json(200, qjson::write(out));
}

Knob Relay::snapshot(const std::string& user, const Recorded& r) {
  const Query q = query_of(r.query);
  auto project = q.values.find("project");
  if (project == q.values.end()) return refused_with(400, "no_project");
  if (!members_.role_of(user, project->second)) return refused_with(403, "not_member");
  // Rows and head are read under one lock, so a pull from this "head_seq" goes on exactly where
  // the snapshot ends.
  return store_->with([&](sqlite3* db) {
    const std::string history = film_history(project->second);
    const Position at = position(db, history);
    return Knob::json(200, qjson::write(json::object{{"tables", tables_of(db, history)}, {"head_seq", at.head}}));
  });
}

}  // namespace quorvella_server
