#pragma once
// How a wanted file is named: to the log and the engine's tables (its debug text and key), to
// the server (its item), and from a path inside a film folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "core/blobs/want.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::blobs {

// Original("h"), Size("h", "256"), File("docs/a.pdf"), with debug escapes.
std::string debug(const Want& want);
// The film's id, "|", the debug text: one wanted file of one film.
std::string key_of(std::string_view project, const Want& want);
// {"hash", "size": "o"}, {"hash", "size"} or {"rel"}.
boost::json::object item(const Want& want);
// The want a path relative to a film folder names (the table of folders and names).
Want want_at(std::string_view rel);
// The part of `path` after `dir` and "/", when that is a valid relative path.
std::optional<std::string> rel_in(std::string_view dir, std::string_view path);
// Where a want lives: the film's folder and the path in it; none for a film that is not an
// account's, an original it doesn't hold, or a size or path out of shape.
Result<std::optional<std::pair<std::filesystem::path, std::string>>> dest_of(const db::Conn& db, std::string_view project,
                                                                              const Want& want);
// The same path with the extension "png", where a picture size may be kept too.
std::filesystem::path png_twin(const std::filesystem::path& dest);

}  // namespace quorvella_core::blobs
