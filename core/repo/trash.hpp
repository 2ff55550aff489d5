#pragma once
// The Trash: what was marked deleted (or hidden) in the last 30 days, worded for the person,
// and putting it back. A restore clears the mark only on the rows that carry the entry's own
// stamp, so what other actions deleted stays in the Trash.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/conn.hpp"

namespace quorvella_core::db {
class Connection;
}

namespace quorvella_core::repo::trash {

// One entry of the Trash.
struct TrashItem {
  // "scene", "folder", "batch", "images", "note", "video_note", "file", "chat" or "project".
  std::string kind;
  // What a restore needs: a row id, or for "images" the stamp, "|" and the folder id.
  std::string id;
  std::string name;
  std::string detail;
  // The scene code of a "scene" entry.
  std::optional<std::string> code;
  // A thumbnail to show beside it.
  std::optional<std::string> picture;
  bool note = false;
  std::string deleted_at;
};

// Eight keys in field order; absent values written as null.
boost::json::value to_json(const TrashItem& item);

// Now minus 30 days, as a stamp; entries marked strictly later are listed.
std::string trash_cutoff();
TrashItem item(std::string kind, std::string id, std::string name, std::string detail, std::string deleted_at);
// "1 image", "0 scenes", "12 images".
std::string plural(std::int64_t n, std::string_view singular, std::string_view plural_word);
// " from S01A", or nothing without a code.
std::string from(const std::optional<std::string>& code);
// White space squeezed, cut at 80 characters with "…", between curly quotes.
std::string quoted(std::string_view text);

// The film's Trash, newest first; equal stamps keep the order of the kinds.
Result<std::vector<TrashItem>> list_trash(const db::Conn& c, std::string_view project_id);
// Appends the picture groups, notes, video notes, files and chats marked after `cutoff`, as the
// database gives them.
Result<void> list_more(const db::Connection& c, std::string_view project_id, const std::string& cutoff,
                       std::vector<TrashItem>& out);
// The deleted films this person may bring back, newest first.
Result<std::vector<TrashItem>> project_trash(const db::Conn& c);

// What a restore changed, for the caller's announcements.
struct Restored {
  std::vector<std::string> runs_back;
  std::optional<std::string> video_back;
  bool folders_back = false;
  bool canvas_back = false;
  bool chats_back = false;
  bool documents_back = false;
};

Result<Restored> restore_trash(const db::Conn& c, std::string_view project_id, std::string_view kind,
                               std::string_view id);
// Clears a film's own mark; only its owner may.
Result<void> restore_project(const db::Conn& c, std::string_view project_id);
// Brings back the marked folder a picture group or batch was in, first; its runs when a scene.
Result<std::vector<std::string>> scene_back(const db::Conn& c, std::string_view project_id,
                                            const std::optional<std::string>& folder_id);
// Brings back a folder other than a scene with its variants and canvases, its marked parent
// first. Runs in the caller's unit of work.
Result<void> restore_folder(const db::Connection& c, std::string_view project_id, std::string_view folder_id);

}  // namespace quorvella_core::repo::trash
