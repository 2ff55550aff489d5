/*
 * Turns refused outbox entries into sentences and into one event per film. `events` groups the
 * entries and hands each group to `words`, which takes the object and the row count from `phrase`
 * and picks the wording by operation; `phrase` in turn names the rows through `noun`. Names are
 * looked up in the local database at the time of the call, so a row's present kind or code is what
 * the sentence shows.
 */
#include "core/sync/refused/refused.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/db/sqlite.hpp"

namespace quorvella_core::sync::refused {

namespace json = quorvella_base::json;

namespace {

// A fresh statement: these run once per refusal, never often enough to keep in the cache.
std::optional<std::string> read_text(const db::Connection& c, std::string_view sql, std::string_view id) {
  auto st = c.prepare(sql);
  // A failed statement, a missing row and a NULL column all come out as nullopt; the callers treat
  // them alike.
  if (!st) return std::nullopt;
  if (!st.value().bind_text(1, id)) return std::nullopt;
  auto has = st.value().step();
  if (!has || !has.value()) return std::nullopt;
  auto text = st.value().row().get<std::optional<std::string>>(0);
  if (!text) return std::nullopt;
  return std::move(text).value();
}

// True for an update whose changed columns are all in `placing`, with at least one of them in
// `moving`. Changing x and updated_at is a move; changing only w is not, and neither is changing x
// together with a column outside the list.
bool is_move(const Refused& r) {
  static constexpr std::array<std::string_view, 9> placing = {"x",         "y",         "z", "w", "h", "position",
                                                               "parent_id", "canvas_id", "updated_at"};
  static constexpr std::array<std::string_view, 4> moving = {"x", "y", "position", "parent_id"};
  if (r.op != "update" || !r.changed) return false;
  auto parsed = json::parse_strict(*r.changed);
  if (!parsed || !parsed.value().is_object() || parsed.value().get_object().empty()) return false;
  bool moves = false;
  for (const auto& entry : parsed.value().get_object()) {
    const std::string_view key(entry.key().data(), entry.key().size());
    if (std::find(placing.begin(), placing.end(), key) == placing.end()) return false;
    if (std::find(moving.begin(), moving.end(), key) != moving.end()) moves = true;
  }
  return moves;
}

}  // namespace

std::pair<std::string, std::string> noun(const db::Connection& c, std::string_view table, std::string_view row_id) {
  // Tables with the same pair count as one kind in `phrase`: a refused message and a refused chat
  // turn together give "2 chats".
  static const std::map<std::string_view, std::pair<std::string_view, std::string_view>> nouns = {
      {"runs", {"batch", "batches"}},        {"notes", {"note", "notes"}},
      {"video_notes", {"note", "notes"}},    {"scenes", {"scene", "scenes"}},
      {"images", {"image", "images"}},       {"videos", {"video", "videos"}},
      {"conversations", {"chat", "chats"}},  {"messages", {"chat", "chats"}},
      {"chat_turns", {"chat", "chats"}},     {"chat_steps", {"chat", "chats"}},
      {"projects", {"project", "projects"}}, {"canvases", {"canvas", "canvases"}},
      {"canvas_views", {"canvas", "canvases"}}, {"video_marks", {"mark", "marks"}},
      {"project_files", {"file", "files"}},  {"brief_versions", {"Brief", "Briefs"}},
  };
  if (table == "canvas_nodes") {
    // A row that is gone leaves `kind` empty, which equals neither text below, so the word becomes
    // "card".
    const auto kind = read_text(c, "SELECT kind FROM canvas_nodes /*all*/ WHERE id = ?1", row_id);
    if (kind == "shot") return {"shot", "shots"};
    if (kind == "group") return {"group", "groups"};
    return {"card", "cards"};
  }
  if (auto it = nouns.find(table); it != nouns.end()) {
    return {std::string(it->second.first), std::string(it->second.second)};
  }
  return {"change", "changes"};
}

std::pair<std::string, std::size_t> phrase(const db::Connection& c, const std::vector<Refused>& group) {
  std::set<std::pair<std::string, std::string>> rows;
  // The set counts rows, not entries: two refused updates of one card give n = 1 and "the card".
  for (const Refused& r : group) rows.emplace(r.tbl, r.row_id);
  const std::size_t n = rows.size();

  std::set<std::pair<std::string, std::string>> kinds;
  for (const auto& [tbl, id] : rows) kinds.insert(noun(c, tbl, id));
  // Mixed kinds lose their names: a note and a card give "2 changes".
  const auto [singular, plural] =
      kinds.size() == 1 ? *kinds.begin() : std::pair<std::string, std::string>{"change", "changes"};

  std::string object;
  if (n != 1) {
    object = fmt::format("{} {}", n, plural);
  } else {
    std::optional<std::string> code;
    // n is 1 here, so the group isn't empty and its entries all name the same row; the first can
    // stand for them.
    if (group.front().tbl == "scenes") {
      code = read_text(c, "SELECT code FROM scenes /*all*/ WHERE id = ?1", group.front().row_id);
    }
    if (code) {
      object = *code;
    } else if (singular == "change") {
      object = "a change";
    } else {
      object = "the " + singular;
    }
  }
  return {object, n};
}

std::string words(const db::Connection& c, const std::vector<Refused>& group) {
  const auto [object, n] = phrase(c, group);
  // One entry that isn't a move makes the whole sentence speak of saving. `all_of` is true of an
  // empty range, hence the check before it.
  const bool move = !group.empty() && std::all_of(group.begin(), group.end(), is_move);

  // A row that was never saved has no earlier version to go back to, so this sentence has no
  // second half.
  if (std::all_of(group.begin(), group.end(), [](const Refused& r) { return r.op == "insert"; })) {
    return fmt::format("Couldn't save {}.", object);
  }
  const char* back = move ? (n == 1 ? "where it was" : "where they were") : (n == 1 ? "as it was" : "as they were");
  return fmt::format("Couldn't save {}{}. {} back {}.", move ? "moving " : "", object, n == 1 ? "It's" : "They're",
                     back);
}

std::string kept_words(const db::Connection& c, const std::vector<Refused>& group) {
  const auto [object, n] = phrase(c, group);
  return fmt::format("Couldn't save {}. {} kept on this computer.", object, n == 1 ? "It's" : "They're");
}

std::vector<hub::events::ChangeRefused> events(const db::Connection& c, const std::vector<Refused>& refused) {
  // std::nullopt orders before every film.
  std::map<std::optional<std::string>, std::vector<Refused>> groups;
  for (const Refused& r : refused) groups[r.project_id].push_back(r);
  std::vector<hub::events::ChangeRefused> out;
  for (const auto& [film, group] : groups) {
    // The set drops repeated ids and sorts them. Rows of other tables add none, so the list can be
    // empty.
    std::set<std::string> ids;
    for (const Refused& r : group) {
      if (r.tbl == "notes" || r.tbl == "canvas_nodes") ids.insert(r.row_id);
    }
    out.push_back({film, words(c, group), std::vector<std::string>(ids.begin(), ids.end())});
  }
  return out;
}

}  // namespace quorvella_core::sync::refused
