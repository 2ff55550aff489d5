#pragma once
// A film written whole into a folder the user chose: "project.json" with every synced row of
// the film, and its media and documents copied under "files". The pieces; the operation that
// runs them is in export_project.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/blobs/want.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

// `export` is a keyword, hence the underscore.
namespace quorvella_core::blobs::film_export {

// One file to copy.
struct Wanted {
  std::string rel;                  // under the export's "files"; always passes `valid_rel`
  std::filesystem::path source;     // where it is expected on this computer
  std::optional<Want> want;         // how the cloud media engine can bring it back, if it can
};

// What the page is told.
struct Exported {
  std::filesystem::path folder;
  std::int64_t rows = 0;
  std::uint64_t files = 0;
  std::vector<std::string> missing;  // the `rel` of each file not copied, in the order tried
};
// {"folder", "rows", "files", "missing"}, in that order.
boost::json::value to_json(const Exported& e);

// A new, empty folder inside `chosen` named after the film: NUL, "/" and ":" become "-", white
// space is trimmed, leading dots go, nothing left is "Project"; a taken name gets " 2" ... " 999".
Result<std::filesystem::path> fresh_folder(const std::filesystem::path& chosen, std::string_view name);

// The "tables" object of "project.json": every synced table of films, each with the film's rows
// (deleted ones too) in rowid order, without this computer's own columns, appended to `text` as
// `json::pretty` lays it out where the object stands `depth` levels deep. Answers the number of
// rows.
Result<std::int64_t> rows(const db::Conn& c, std::string_view project, int depth, std::string& text);

// The film's media, posters, documents and Brief, sorted by `rel`, each `rel` once.
Result<std::vector<Wanted>> files(const db::Conn& c, std::string_view project);

}  // namespace quorvella_core::blobs::film_export
