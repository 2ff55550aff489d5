/*
 * Asks the server for its rows over the engine's own request path, then checks them against the
 * local database with gtest assertions. Both entry points work in two directions: each server row
 * is looked up here by its key and compared column by column, then local row counts are held
 * against the number of server rows seen. The lookup finds rows that are missing or differ, the
 * count finds rows that exist only here. Nothing is written to the database.
 */
#include "tests/core/sync/worker/server_rows.hpp"

#include <map>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/routing/request.hpp"
#include "schema/registry.hpp"
#include "tests/support/await.hpp"

namespace quorvella_test {

namespace {

// What a synced value is, for comparing the server's JSON with a column: numbers by value.
std::string plain(const boost::json::value& v) {
  // Integers go through double so that 1 and 1.0 both come out as "1", whichever JSON kind the
  // server chose.
  if (v.is_int64()) return fmt::format("{}", static_cast<double>(v.as_int64()));
  if (v.is_uint64()) return fmt::format("{}", static_cast<double>(v.as_uint64()));
  if (v.is_double()) return fmt::format("{}", v.as_double());
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "null";
  return boost::json::serialize(v);
}

// The synced columns of one of the server's rows of `table` equal the database's.
void row_equals(const quorvella_core::db::Db& d, const std::string& table, const quorvella_schema::Synced& synced,
                const boost::json::object& row) {
  // For the key columns user_id and key this gives "user_id = json_extract(?1, '$.user_id') AND
  // key = json_extract(?1, '$.key')". The whole row is bound once as ?1, so a key of several
  // columns needs no further parameters.
  std::string where;
  for (std::string_view k : synced.key)
    where += fmt::format("{}{} = json_extract(?1, '$.{}')", where.empty() ? "" : " AND ", k, k);
  const std::string text = boost::json::serialize(row);
  for (const auto& [column, value] : row) {
    if (synced.is_local(column)) continue;
    auto local = d.read()->query_optional<std::optional<std::string>>(
        fmt::format("SELECT CASE WHEN typeof({0}) IN ('integer', 'real') THEN printf('%!.15g', {0}) ELSE {0} END "
                    "FROM {1} WHERE {2}",
                    column, table, where),
        text);
    // A failed ASSERT leaves only this function, so the callers go on to the next row.
    ASSERT_TRUE(local) << local.error().to_string();
    ASSERT_TRUE(local.value().has_value()) << table << " " << text << " is not here";
    // The outer optional says whether the row was found, the inner one whether its column is NULL.
    const std::optional<std::string>& here = *local.value();
    std::string theirs = plain(value);
    std::string ours = here ? *here : "null";
    // SQLite prints a 3 as "3.0" with this format; parsing it and formatting it again gives "3",
    // the form plain() returns.
    if (value.is_number()) ours = fmt::format("{}", std::stod(ours));
    EXPECT_EQ(ours, theirs) << table << "." << column << " of " << text;
  }
}

}  // namespace

void equals_server(const quorvella_core::db::Db& d, const boost::asio::any_io_executor& ex,
                   quorvella_core::sync::worker::Engine& engine, const std::string& film) {
  auto answer = await(ex, engine.request("GET", "/v1/snapshot?project=" + film, std::nullopt));
  const auto* resp = std::get_if<quorvella_core::routing::Resp>(&answer);
  ASSERT_NE(resp, nullptr);
  ASSERT_EQ(resp->status, 200);
  std::map<std::string, std::size_t> held;
  for (const auto& t : resp->body.at("tables").as_array()) {
    const std::string table(t.at("table").as_string());
    const auto* synced = quorvella_schema::synced(table);
    ASSERT_NE(synced, nullptr) << table;
    for (const auto& r : t.at("rows").as_array()) {
      const auto& row = r.at("row").as_object();
      ++held[table];
      row_equals(d, table, *synced, row);
    }
  }
  // Tables without a project_id condition are counted through their parent, the video or the
  // canvas. A table the server listed no rows for reads as 0 from held, so any local row of it
  // fails.
  const std::map<std::string, std::string> counts = {
      {"scenes", "SELECT count(*) FROM scenes WHERE project_id = ?1"},
      {"canvases", "SELECT count(*) FROM canvases WHERE project_id = ?1"},
      {"notes", "SELECT count(*) FROM notes WHERE project_id = ?1"},
      {"images", "SELECT count(*) FROM images WHERE project_id = ?1"},
      {"video_marks",
       "SELECT count(*) FROM video_marks WHERE video_id IN (SELECT id FROM videos WHERE project_id = ?1)"},
      {"canvas_nodes",
       "SELECT count(*) FROM canvas_nodes WHERE canvas_id IN (SELECT id FROM canvases WHERE project_id = ?1)"},
  };
  for (const auto& [table, sql] : counts) {
    auto n = d.read()->query_value<std::int64_t>(sql, film);
    ASSERT_TRUE(n);
    EXPECT_EQ(static_cast<std::size_t>(n.value()), held[table]) << table;
  }
}

void account_equals_server(const quorvella_core::db::Db& d, const boost::asio::any_io_executor& ex,
                           quorvella_core::sync::worker::Engine& engine, const std::string& user) {
  auto answer = await(ex, engine.request("GET", "/v1/pull/user?since=0", std::nullopt));
  const auto* resp = std::get_if<quorvella_core::routing::Resp>(&answer);
  ASSERT_NE(resp, nullptr);
  ASSERT_EQ(resp->status, 200);
  // The person's rows as the history leaves them: each row's last change, none when deleted.
  std::map<std::pair<std::string, std::string>, std::optional<boost::json::object>> rows;
  ASSERT_FALSE(resp->body.as_object().contains("snapshot")) << "the person's history was trimmed";
  for (const auto& c : resp->body.at("changes").as_array()) {
    const auto& change = c.as_object();
    // Later changes overwrite earlier ones, so the result depends on the answer listing them
    // oldest first: an insert, an update and a delete of one row leave an empty optional.
    auto& at = rows[{std::string(change.at("entity").as_string()), std::string(change.at("entity_id").as_string())}];
    if (change.at("row").is_null())
      at.reset();
    else
      at = change.at("row").as_object();
  }
  std::map<std::string, std::int64_t> held;
  for (const auto& [key, row] : rows) {
    // A deleted row isn't looked up or counted; if it still exists here, the user_settings count
    // below comes out one too high.
    if (!row) continue;
    const auto* synced = quorvella_schema::synced(key.first);
    ASSERT_NE(synced, nullptr) << key.first;
    ++held[key.first];
    row_equals(d, key.first, *synced, *row);
  }
  auto n = d.read()->query_value<std::int64_t>("SELECT count(*) FROM user_settings WHERE user_id = ?1", user);
  ASSERT_TRUE(n);
  EXPECT_EQ(n.value(), held["user_settings"]);
}

}  // namespace quorvella_test
