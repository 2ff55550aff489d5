/*
 * Answers questions about the synced tables from constant lists, by table name. The Table enum
 * ties the lists together: one index picks a table's entry in registry and its columns in
 * column_lists, and marks its rows in references, so all of them must be kept in step by hand.
 * find() turns a name into that index for synced(), columns() and parents(), which answer null or
 * empty for a name it doesn't know. path_part() and Part::ok() stand apart: one says which columns
 * hold a file reference, the other checks a value. The returned spans and pointers lead into
 * static data and stay valid for the whole run.
 */
#include "schema/registry.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

namespace quorvella_schema {

namespace {

constexpr std::string_view TEXT = "TEXT";
constexpr std::string_view INTEGER = "INTEGER";
constexpr std::string_view REAL = "REAL";
constexpr std::string_view BLOB = "BLOB";
constexpr bool NN = true;      // declared NOT NULL
constexpr bool NULLS = false;  // may hold NULL as SQLite reports it

// Indexes into the tables below, in registry order.
enum Table : std::size_t {
  // Enumerators count from 0 without gaps, so runs is 2 and registry[runs] must be the entry named
  // "runs".
  projects,
  scenes,
  runs,
  run_references,
  images,
  uploads,
  project_files,
  brief_versions,
  canvases,
  canvas_nodes,
  notes,
  videos,
  video_marks,
  video_notes,
  generator_state,
  video_generator_state,
  conversations,
  messages,
  chat_turns,
  chat_steps,
  canvas_views,
  user_settings,
  notifications,
  // Must stay last: its value, 23, sizes registry and column_lists. A new table goes at the same
  // position in the enum and in both arrays. A row too many fails to compile, but a row too few
  // only leaves an empty entry at the end.
  table_count
};

// Row keys. The tables of Scope::User all carry user_id in theirs, which keeps the rows of two
// people apart; those of Scope::Project don't.
constexpr std::string_view k_id[] = {"id"};
constexpr std::string_view k_id_user[] = {"id", "user_id"};
// A run reference has no id of its own; its run and its position there identify it.
constexpr std::string_view k_run_position[] = {"run_id", "position"};
constexpr std::string_view k_project_user[] = {"project_id", "user_id"};
constexpr std::string_view k_canvas_user[] = {"canvas_id", "user_id"};
constexpr std::string_view k_user_key[] = {"user_id", "key"};

// These columns stand in c_projects as well; being listed here is what makes is_local() true for
// them. A new column that must stay on this computer needs both entries.
constexpr std::string_view l_projects[] = {"dir",        "context_path", "context_hash", "context_version",
                                           "account_id", "role"};
// Shared by every table that has an updated_at column, so that time is each computer's own.
constexpr std::string_view l_updated[] = {"updated_at"};
constexpr std::string_view l_images[] = {"in_uploads"};
constexpr std::string_view l_uploads[] = {"has_thumb"};

// SQLite has no JSON column type, so c_runs declares these three as TEXT like the rest; only this
// list tells them apart.
constexpr TypedColumn t_runs[] = {{"settings_json", ColumnKind::JsonText},
                                  {"result_json", ColumnKind::JsonText},
                                  {"sent_body_json", ColumnKind::JsonText}};
constexpr TypedColumn t_thumbhash[] = {{"thumbhash", ColumnKind::Binary}};
constexpr TypedColumn t_data[] = {{"data_json", ColumnKind::JsonText}};
constexpr TypedColumn t_reference_ids[] = {{"reference_ids_json", ColumnKind::JsonText}};
constexpr TypedColumn t_settings[] = {{"settings_json", ColumnKind::JsonText}};
constexpr TypedColumn t_blocks[] = {{"blocks_json", ColumnKind::JsonText}};
constexpr TypedColumn t_state[] = {{"state_json", ColumnKind::JsonText}};

// Empty spans rather than null, so type_of() and is_local() can search them like any other list.
constexpr std::span<const std::string_view> none_names;
constexpr std::span<const TypedColumn> none_types;

// Each row gives name, key, local columns, typed columns and scope, at the index of its Table
// enumerator. tables() hands the rows out in this order. Two rows swapped by mistake would still
// compile, but lookups would then miss the table or answer with another table's columns.
constexpr std::array<Synced, table_count> registry{{
    {"projects", k_id, l_projects, none_types, Scope::Project},
    {"scenes", k_id, l_updated, none_types, Scope::Project},
    {"runs", k_id, l_updated, t_runs, Scope::Project},
    {"run_references", k_run_position, none_names, none_types, Scope::Project},
    {"images", k_id, l_images, t_thumbhash, Scope::Project},
    {"uploads", k_id, l_uploads, t_thumbhash, Scope::Project},
    {"project_files", k_id, none_names, none_types, Scope::Project},
    {"brief_versions", k_id, none_names, none_types, Scope::Project},
    {"canvases", k_id, l_updated, none_types, Scope::Project},
    {"canvas_nodes", k_id, l_updated, t_data, Scope::Project},
    {"notes", k_id, l_updated, none_types, Scope::Project},
    {"videos", k_id, none_names, none_types, Scope::Project},
    {"video_marks", k_id, l_updated, none_types, Scope::Project},
    {"video_notes", k_id, l_updated, none_types, Scope::Project},
    {"generator_state", k_project_user, l_updated, t_reference_ids, Scope::User},
    {"video_generator_state", k_project_user, l_updated, t_settings, Scope::User},
    {"conversations", k_id_user, l_updated, none_types, Scope::User},
    {"messages", k_id_user, none_names, t_blocks, Scope::User},
    {"chat_turns", k_id_user, none_names, none_types, Scope::User},
    {"chat_steps", k_id_user, none_names, none_types, Scope::User},
    {"canvas_views", k_canvas_user, none_names, t_state, Scope::User},
    {"user_settings", k_user_key, none_names, none_types, Scope::User},
    {"notifications", k_id_user, none_names, none_types, Scope::User},
}};

// clang-format off
// Column lists exactly as the tables stand after the last migration step.
constexpr ColumnDef c_projects[] = {
    {"id", TEXT, NULLS},
    {"name", TEXT, NN},
    {"slug", TEXT, NN},
    {"dir", TEXT, NN},
    {"context_path", TEXT, NN},
    {"context_hash", TEXT, NULLS},
    {"context_version", INTEGER, NN},
    {"created_at", TEXT, NN},
    {"frame_aspect", TEXT, NN},
    {"account_id", TEXT, NULLS},
    {"deleted_at", TEXT, NULLS},
    {"role", TEXT, NULLS},
    {"workspace_id", TEXT, NULLS},
};
// The order is the table's own, not one of meaning. SQLite's ALTER TABLE puts an added column
// last, so it belongs at the end of its list here too.
constexpr ColumnDef c_scenes[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"code", TEXT, NN},
    {"title", TEXT, NN},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"kind", TEXT, NN},
    {"position", INTEGER, NN},
    {"parent_id", TEXT, NULLS},
    {"locked_image_id", TEXT, NULLS},
    {"deleted_at", TEXT, NULLS},
    {"code_provisional", INTEGER, NN},
    {"assignee_id", TEXT, NULLS},
    {"assignee_name", TEXT, NULLS},
    {"assigned_by", TEXT, NULLS},
    {"assigned_at", TEXT, NULLS},
};
// Of the ids in this table only frame_of_video_id and scene_id have an entry in references;
// retry_of and conversation_id, for example, are not reported by parents().
constexpr ColumnDef c_runs[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"model_id", TEXT, NN},
    {"prompt", TEXT, NN},
    {"settings_json", TEXT, NN},
    {"status", TEXT, NN},
    {"fal_request_id", TEXT, NULLS},
    {"fal_status_url", TEXT, NULLS},
    {"fal_response_url", TEXT, NULLS},
    {"fal_cancel_url", TEXT, NULLS},
    {"result_json", TEXT, NULLS},
    {"est_cost_usd", REAL, NULLS},
    {"auto_started", INTEGER, NN},
    {"status_note", TEXT, NULLS},
    {"error", TEXT, NULLS},
    {"origin", TEXT, NN},
    {"tool_use_id", TEXT, NULLS},
    {"retry_of", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"intent_id", TEXT, NULLS},
    {"resolved_prompt", TEXT, NULLS},
    {"scene_id", TEXT, NULLS},
    {"conversation_id", TEXT, NULLS},
    {"source", TEXT, NN},
    {"hidden_at", TEXT, NULLS},
    {"added_from", TEXT, NULLS},
    {"sent_at", TEXT, NULLS},
    {"sent_body_json", TEXT, NULLS},
    {"media", TEXT, NN},
    {"batch_id", TEXT, NULLS},
    {"frame_of_video_id", TEXT, NULLS},
    {"frame_index", INTEGER, NULLS},
    {"frame_ms", INTEGER, NULLS},
};
constexpr ColumnDef c_run_references[] = {
    {"run_id", TEXT, NN},
    {"position", INTEGER, NN},
    {"image_id", TEXT, NULLS},
    {"upload_id", TEXT, NULLS},
    {"variant_id", TEXT, NULLS},
    {"role", TEXT, NN},
};
// path_part() reports hash and ext for this table, under the same names as in videos; uploads
// calls its hash column sha256.
constexpr ColumnDef c_images[] = {
    {"id", TEXT, NULLS},
    {"run_id", TEXT, NN},
    {"project_id", TEXT, NN},
    {"idx", INTEGER, NN},
    {"w", INTEGER, NN},
    {"h", INTEGER, NN},
    {"hash", TEXT, NN},
    {"liked", INTEGER, NN},
    {"liked_at", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"hidden_at", TEXT, NULLS},
    {"scene_id", TEXT, NULLS},
    {"thumbhash", BLOB, NULLS},
    {"ext", TEXT, NN},
    {"in_uploads", INTEGER, NN},
};
constexpr ColumnDef c_uploads[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"sha256", TEXT, NN},
    {"purpose", TEXT, NN},
    {"created_at", TEXT, NN},
    {"w", INTEGER, NULLS},
    {"h", INTEGER, NULLS},
    {"thumbhash", BLOB, NULLS},
    {"ext", TEXT, NN},
    {"has_thumb", INTEGER, NN},
};
// Unlike in uploads, sha256 isn't a path part here: path_part() reports only the three rel_
// columns, of which the text and thumb paths may be null.
constexpr ColumnDef c_project_files[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"name", TEXT, NN},
    {"kind", TEXT, NN},
    {"rel_path", TEXT, NN},
    {"rel_text_path", TEXT, NULLS},
    {"rel_thumb_path", TEXT, NULLS},
    {"pages", INTEGER, NULLS},
    {"bytes", INTEGER, NN},
    {"sha256", TEXT, NN},
    {"in_project", INTEGER, NN},
    {"upload_id", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
};
constexpr ColumnDef c_brief_versions[] = {
    {"id", TEXT, NULLS},
    {"seq", INTEGER, NN},
    {"project_id", TEXT, NN},
    {"text", TEXT, NN},
    {"author", TEXT, NN},
    {"note", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"frame_aspect", TEXT, NULLS},
    {"author_id", TEXT, NULLS},
};
constexpr ColumnDef c_canvases[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"scene_id", TEXT, NULLS},
    {"revision", INTEGER, NN},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
};
// parent_id points back into this table, so a node's parent is a row of the same kind and not only
// its canvas.
constexpr ColumnDef c_canvas_nodes[] = {
    {"id", TEXT, NULLS},
    {"canvas_id", TEXT, NN},
    {"kind", TEXT, NN},
    {"parent_id", TEXT, NULLS},
    {"image_id", TEXT, NULLS},
    {"video_id", TEXT, NULLS},
    {"x", REAL, NN},
    {"y", REAL, NN},
    {"w", REAL, NN},
    {"h", REAL, NN},
    {"z", REAL, NN},
    {"name", TEXT, NULLS},
    {"folded", INTEGER, NN},
    {"data_json", TEXT, NN},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"approved_image_id", TEXT, NULLS},
    {"approved_by", TEXT, NULLS},
    {"approved_name", TEXT, NULLS},
    {"approved_at", TEXT, NULLS},
};
constexpr ColumnDef c_notes[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"canvas_id", TEXT, NULLS},
    {"node_id", TEXT, NULLS},
    {"image_id", TEXT, NULLS},
    {"x", REAL, NN},
    {"y", REAL, NN},
    {"text", TEXT, NN},
    {"author", TEXT, NN},
    {"done_at", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"author_id", TEXT, NULLS},
    {"parent_id", TEXT, NULLS},
};
constexpr ColumnDef c_videos[] = {
    {"id", TEXT, NULLS},
    {"run_id", TEXT, NN},
    {"project_id", TEXT, NN},
    {"scene_id", TEXT, NULLS},
    {"seq", INTEGER, NN},
    {"w", INTEGER, NN},
    {"h", INTEGER, NN},
    {"duration_ms", INTEGER, NN},
    {"fps_num", INTEGER, NN},
    {"fps_den", INTEGER, NN},
    {"has_audio", INTEGER, NN},
    {"codec", TEXT, NN},
    {"playable", INTEGER, NN},
    {"bytes", INTEGER, NN},
    {"hash", TEXT, NN},
    {"liked", INTEGER, NN},
    {"liked_at", TEXT, NULLS},
    {"hidden_at", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"seq_provisional", INTEGER, NN},
    {"ext", TEXT, NN},
};
constexpr ColumnDef c_video_marks[] = {
    {"id", TEXT, NULLS},
    {"video_id", TEXT, NN},
    {"in_frame", INTEGER, NN},
    {"out_frame", INTEGER, NN},
    {"author", TEXT, NN},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"author_id", TEXT, NULLS},
};
constexpr ColumnDef c_video_notes[] = {
    {"id", TEXT, NULLS},
    {"video_id", TEXT, NN},
    {"mark_id", TEXT, NULLS},
    {"frame", INTEGER, NN},
    {"parent_id", TEXT, NULLS},
    {"text", TEXT, NN},
    {"author", TEXT, NN},
    {"done_at", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"author_id", TEXT, NULLS},
};
// user_id stands last in the table yet is part of the key (project_id, user_id). A column's place
// in the list says nothing about its place in the key.
constexpr ColumnDef c_generator_state[] = {
    {"project_id", TEXT, NN},
    {"revision", INTEGER, NN},
    {"prompt", TEXT, NN},
    {"model_id", TEXT, NN},
    {"aspect", TEXT, NN},
    {"count", INTEGER, NN},
    {"reference_ids_json", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"resolution", TEXT, NULLS},
    {"user_id", TEXT, NN},
};
constexpr ColumnDef c_video_generator_state[] = {
    {"project_id", TEXT, NN},
    {"revision", INTEGER, NN},
    {"settings_json", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"user_id", TEXT, NN},
};
constexpr ColumnDef c_conversations[] = {
    {"id", TEXT, NULLS},
    {"project_id", TEXT, NN},
    {"kind", TEXT, NN},
    {"title", TEXT, NN},
    {"branched_from", TEXT, NULLS},
    {"created_at", TEXT, NN},
    {"updated_at", TEXT, NN},
    {"title_kind", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"user_id", TEXT, NN},
};
constexpr ColumnDef c_messages[] = {
    {"id", TEXT, NULLS},
    {"seq", INTEGER, NN},
    {"conversation_id", TEXT, NN},
    {"role", TEXT, NN},
    {"blocks_json", TEXT, NN},
    {"created_at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"user_id", TEXT, NN},
};
constexpr ColumnDef c_chat_turns[] = {
    {"id", TEXT, NULLS},
    {"seq", INTEGER, NN},
    {"conversation_id", TEXT, NN},
    {"after_message_id", TEXT, NULLS},
    {"started_at", TEXT, NN},
    {"ended_at", TEXT, NULLS},
    {"deleted_at", TEXT, NULLS},
    {"user_id", TEXT, NN},
};
constexpr ColumnDef c_chat_steps[] = {
    {"id", TEXT, NULLS},
    {"seq", INTEGER, NN},
    {"turn_id", TEXT, NN},
    {"tool_use_id", TEXT, NULLS},
    {"icon", TEXT, NN},
    {"title", TEXT, NN},
    {"detail", TEXT, NULLS},
    {"state", TEXT, NN},
    {"at", TEXT, NN},
    {"deleted_at", TEXT, NULLS},
    {"user_id", TEXT, NN},
};
// There is no project_id; the project is reached through canvas_id, and in_project() is still
// true.
constexpr ColumnDef c_canvas_views[] = {
    {"canvas_id", TEXT, NN},
    {"user_id", TEXT, NN},
    {"state_json", TEXT, NN},
};
constexpr ColumnDef c_user_settings[] = {
    {"user_id", TEXT, NN},
    {"key", TEXT, NN},
    {"value", TEXT, NN},
};
// id is NN here, while the other tables with an id column have it as NULLS, so that flag can't be
// used to recognise a key. None of the ids below has an entry in references, so parents() is empty
// for this table.
constexpr ColumnDef c_notifications[] = {
    {"id", TEXT, NN},
    {"user_id", TEXT, NN},
    {"project_id", TEXT, NN},
    {"kind", TEXT, NN},
    {"actor_id", TEXT, NULLS},
    {"actor_name", TEXT, NN},
    {"source", TEXT, NN},
    {"note_id", TEXT, NULLS},
    {"thread_id", TEXT, NULLS},
    {"canvas_id", TEXT, NULLS},
    {"image_id", TEXT, NULLS},
    {"video_id", TEXT, NULLS},
    {"text", TEXT, NN},
    {"created_at", TEXT, NN},
    {"read_at", TEXT, NULLS},
    {"scene_id", TEXT, NULLS},
    {"node_id", TEXT, NULLS},
};

// clang-format on

constexpr std::array<std::span<const ColumnDef>, table_count> column_lists{{
    c_projects,
    c_scenes,
    c_runs,
    c_run_references,
    c_images,
    c_uploads,
    c_project_files,
    c_brief_versions,
    c_canvases,
    c_canvas_nodes,
    c_notes,
    c_videos,
    c_video_marks,
    c_video_notes,
    c_generator_state,
    c_video_generator_state,
    c_conversations,
    c_messages,
    c_chat_turns,
    c_chat_steps,
    c_canvas_views,
    c_user_settings,
    c_notifications,
}};

// (table, column, parent), table by table in registry order and, within a table, in the order
// SQLite lists its foreign keys (last declared first).
struct Reference {
  // The table is an enumerator the compiler checks; column and parent are plain text and must
  // match the names in column_lists and registry exactly.
  Table table;
  std::string_view column;
  std::string_view parent;
};
// parents() scans the whole list and keeps its order, so the rows of one table must stand in the
// order wanted from it. canvas_nodes, notes and video_notes refer to themselves through parent_id,
// which code that sorts tables by their references has to allow for.
constexpr Reference references[] = {
    {runs, "frame_of_video_id", "videos"},
    {runs, "scene_id", "scenes"},
    {run_references, "run_id", "runs"},
    {images, "scene_id", "scenes"},
    {images, "run_id", "runs"},
    {canvases, "scene_id", "scenes"},
    {canvas_nodes, "video_id", "videos"},
    {canvas_nodes, "image_id", "images"},
    {canvas_nodes, "parent_id", "canvas_nodes"},
    {canvas_nodes, "canvas_id", "canvases"},
    {notes, "parent_id", "notes"},
    {notes, "image_id", "images"},
    {notes, "node_id", "canvas_nodes"},
    {notes, "canvas_id", "canvases"},
    {videos, "scene_id", "scenes"},
    {videos, "run_id", "runs"},
    {video_marks, "video_id", "videos"},
    {video_notes, "parent_id", "video_notes"},
    {video_notes, "mark_id", "video_marks"},
    {video_notes, "video_id", "videos"},
    {messages, "conversation_id", "conversations"},
    {chat_turns, "conversation_id", "conversations"},
    {chat_steps, "turn_id", "chat_turns"},
    {canvas_views, "canvas_id", "canvases"},
};

// A fixed dispatch on the name, by length and then by content.
constexpr std::optional<Table> find(std::string_view name) noexcept {
  // Compares with the registry's own name, so the length cases below only narrow the choice and
  // can't accept a wrong name.
  auto is = [&](Table t) { return name == registry[t].name; };
  auto one_of = [&](std::initializer_list<Table> candidates) -> std::optional<Table> {
    for (Table t : candidates) {
      if (is(t)) return t;
    }
    // Reached when the length fits but no name does, as for "frames" with its 6 letters.
    return std::nullopt;
  };
  // A table must be listed under the exact length of its name. "images" has 6 characters, so it is
  // compared with scenes, then with images, and gives index 4. A table added to the registry but
  // not here would be unknown to synced(), columns() and parents().
  switch (name.size()) {
    case 4:
      return one_of({runs});
    case 5:
      return one_of({notes});
    case 6:
      return one_of({scenes, images, videos});
    case 7:
      return one_of({uploads});
    case 8:
      return one_of({projects, canvases, messages});
    case 10:
      return one_of({chat_turns, chat_steps});
    case 11:
      return one_of({video_marks, video_notes});
    case 12:
      return one_of({canvas_nodes, canvas_views});
    case 13:
      return one_of({project_files, conversations, user_settings, notifications});
    case 14:
      return one_of({run_references, brief_versions});
    case 15:
      return one_of({generator_state});
    case 21:
      return one_of({video_generator_state});
    default:
      return std::nullopt;
  }
}

// Lower case only, so a hash has a single accepted spelling.
constexpr bool hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
constexpr bool ext_char(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

// True for the empty text, as std::all_of is; valid_hash() adds its own test for that.
constexpr bool all_hex(std::string_view s) noexcept { return std::all_of(s.begin(), s.end(), hex_digit); }
// Allows no dot or capital: "jpeg" passes, ".png" and "JPG" don't. The empty text passes here as
// well.
constexpr bool short_ext(std::string_view s) noexcept {
  return s.size() <= 5 && std::all_of(s.begin(), s.end(), ext_char);
}

bool contains(std::span<const std::string_view> names, std::string_view name) noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Not the same question as scope: conversations is Scope::User and still gives true. A new table
// counts as a film's unless it is named here.
bool Synced::in_project() const noexcept { return name != "user_settings"; }

// A column that isn't listed, a misspelled one included, gives Plain, so a JSON or binary column
// left out of types is treated as plain without any error.
ColumnKind Synced::type_of(std::string_view column) const noexcept {
  for (const TypedColumn& t : types) {
    if (t.name == column) return t.kind;
  }
  return ColumnKind::Plain;
}

bool Synced::is_local(std::string_view column) const noexcept { return contains(local, column); }

// Scope::User alone isn't enough: generator_state has that scope and gives false. A new table that
// should merge its entries must be named here.
bool Synced::coalesces() const noexcept {
  return scope == Scope::User && (name == "user_settings" || name == "canvas_views");
}

bool Part::ok(std::string_view value) const noexcept {
  // Accepted before the kind is looked at, because valid_rel() refuses the empty text. This is
  // also where ok() differs from valid_hash() and valid_ext(), which demand at least one
  // character.
  if (value.empty()) return true;
  switch (kind_) {
    case Hash:
      return all_hex(value);
    case Ext:
      return short_ext(value);
    case Rel:
      return valid_rel(value);
  }
  // Reached only if kind_ holds none of the three values; nothing but the empty text is accepted
  // then.
  return false;
}

std::span<const Synced> tables() noexcept { return registry; }

// The pointer leads into registry, so the caller must not free it.
const Synced* synced(std::string_view table) noexcept {
  auto t = find(table);
  return t ? &registry[*t] : nullptr;
}

// Each table has at least one column, so an empty span can only mean an unknown name.
std::span<const ColumnDef> columns(std::string_view table) noexcept {
  auto t = find(table);
  return t ? column_lists[*t] : std::span<const ColumnDef>();
}

// An unknown table and one without references both give an empty vector; synced() tells them
// apart. The vector belongs to the caller, while the names in it point at literals.
std::vector<Parent> parents(std::string_view table) {
  std::vector<Parent> out;
  auto t = find(table);
  if (!t) return out;
  for (const Reference& r : references) {
    if (r.table == *t) out.push_back({r.column, r.parent});
  }
  return out;
}

// The table is tested first because a column name alone doesn't decide: sha256 is a Hash in
// uploads and gives nullopt in project_files. A Kind becomes a Part, and then the optional,
// through Part's implicit constructor.
std::optional<Part> path_part(std::string_view table, std::string_view column) noexcept {
  if (table == "images" || table == "videos") {
    if (column == "hash") return Part::Hash;
    if (column == "ext") return Part::Ext;
  } else if (table == "uploads") {
    if (column == "sha256") return Part::Hash;
    if (column == "ext") return Part::Ext;
  } else if (table == "project_files") {
    if (column == "rel_path" || column == "rel_text_path" || column == "rel_thumb_path") return Part::Rel;
  }
  return std::nullopt;
}

bool valid_hash(std::string_view text) noexcept { return !text.empty() && all_hex(text); }

bool valid_ext(std::string_view text) noexcept { return !text.empty() && short_ext(text); }

bool valid_rel(std::string_view text) noexcept {
  // front() needs at least one character, so the empty test must come first.
  if (text.empty() || text.front() == '/') return false;
  for (std::size_t start = 0;;) {
    std::size_t slash = text.find('/', start);
    // In the last segment slash is npos and the length is huge; substr cuts it at the end of the
    // text. For "a/../b" the second round has start 2 and slash 4, finds ".." and refuses. Whole
    // segments are compared, so "..a" and "a..b" pass.
    if (text.substr(start, slash - start) == "..") return false;
    if (slash == std::string_view::npos) return true;
    // After a closing slash start equals text.size(), which substr still allows, giving an empty
    // last segment. start never goes past the size, so substr can't throw inside this noexcept
    // function.
    start = slash + 1;
  }
}

}  // namespace quorvella_schema
