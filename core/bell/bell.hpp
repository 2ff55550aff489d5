#pragma once
// The bell: the signed-in person's notifications as the page lists them, their read marks, the
// one system banner of a mention, and the plain words of a note's mention tokens.
//
// Notifications arrive only by sync; this program changes nothing of them but `read_at`.
// Nothing here sends events: the façade announces what changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Connection;
class Db;
}  // namespace quorvella_core::db

namespace quorvella_core::bell {

// One notification for the page.
struct Item {
  std::string id;
  std::string project_id;
  // The film's name.
  std::string film;
  std::string kind;
  std::optional<std::string> actor_id;
  std::string actor;
  // Only while the actor's photo file is on this computer.
  std::optional<std::string> photo_url;
  std::string source;
  std::optional<std::string> note_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> node_id;
  std::optional<std::string> canvas_id;
  std::optional<std::string> video_id;
  // The scene it is about: its own, else that of its video, canvas or picture.
  std::optional<std::string> scene_id;
  // The scene's code, the film's name when the scene row isn't here, or "Film".
  std::string place;
  // "assign" only: the scene's title, else the stored text.
  std::optional<std::string> scene_title;
  // "approve" only: the shot's label, else the stored text.
  std::optional<std::string> shot;
  std::optional<std::string> image_id;
  std::optional<std::string> thumb_path;
  // Mention tokens as written.
  std::string text;
  std::string created_at;
  bool read = false;
};

// Keys in declared order, empty optionals as null.
boost::json::value to_json(const Item& item);

// The newest 100 notifications this person may still see; none while signed out.
Result<std::vector<Item>> list(const db::Db& db);

// Marks this person's unread notifications read, all of them or the listed ones, in one unit of
// work; answers the distinct films they were of, ascending.
Result<std::vector<std::string>> read(const db::Db& db, const std::optional<std::vector<std::string>>& ids);
// Marks one thread of the film read; answers how many were marked.
Result<std::int64_t> read_thread(const db::Db& db, std::string_view project_id, std::string_view thread_id);

// Which unread notifications of this person `read_where` marks.
enum class Where {
  every,
  // `a`: the ids as a JSON array text.
  listed,
  // `a`: the film, `b`: the thread's first note.
  thread,
};
// Inside the caller's unit of work; answers how many were marked.
Result<std::int64_t> read_where(const db::Connection& c, Where where, std::string_view a = {},
                                std::string_view b = {});

struct Banner {
  std::string title;
  std::string body;
};
// The texts of a system banner for an unread mention the list shows, the first time this
// computer asks for it; nothing after that, even when two calls race.
Result<std::optional<Banner>> banner(const db::Db& db, std::string_view notification_id);

// The text with each well-formed mention token "@[name](u:id)" written as "@name".
std::string plain(std::string_view text);

}  // namespace quorvella_core::bell
