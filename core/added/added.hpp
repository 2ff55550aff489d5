#pragma once
// Pictures a person adds to a film (from the computer, pasted, or taken over from a chat):
// stored like generated pictures and recorded as one finished run marked "added" per batch.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.hpp"
#include "core/db/db.hpp"
#include "core/models/records.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/stored.hpp"

namespace quorvella_core::added {

struct AddedImage {
  models::Image image;
  std::optional<std::string> home;  // the picture's folder
  std::optional<std::string> from;  // "computer", "pasted" or "chat"
  std::string created_at;
};

struct FilmRef {
  models::Image image;
  std::optional<std::string> label;  // a look variant's label
  std::string kind;                  // "look" or "added"
};

boost::json::value to_json(const AddedImage& a);
boost::json::value to_json(const FilmRef& r);

// The pictures answered for a batch, one per stored picture, and the run written for the new
// ones (none when every picture was there already).
struct Inserted {
  std::vector<models::Image> images;
  std::optional<std::string> run_id;
};

// "from must be computer, pasted or chat" for anything else.
Result<void> check_from(std::string_view from);
// Where pictures added to the folder go: none for loose pictures of the film, the folder a
// generation for it lands in, or a refusal for a kind folder.
Result<std::optional<std::string>> home(const db::Db& db, std::string_view project_id,
                                        const std::optional<std::string>& folder_id);
// The file's bytes and its display name, within 25 MiB.
Result<std::pair<std::vector<std::byte>, std::string>> read_path(const std::filesystem::path& path);
// Prepares and stores one picture. Refusals name the picture; a picture that can't be decoded
// is "Couldn't read {} as an image"; a failing disk is its I/O error.
Result<store::Stored> store_one(const std::filesystem::path& film_dir, std::string_view name,
                                std::vector<std::byte> bytes);
// Records the batch in one unit of work: a visible added picture of the same content in the
// same place stands for a new one, and twins in the batch share one picture.
Result<Inserted> insert(const db::Db& db, std::string_view project_id, const std::optional<std::string>& folder_id,
                        std::string_view from, const std::vector<store::Stored>& stored);
// The film's visible added pictures, newest first.
Result<std::vector<AddedImage>> list_added(const db::Db& db, std::string_view project_id);
// The pictures of the film's looks, then its loose added pictures, each once.
Result<std::vector<FilmRef>> film_references(const db::Db& db, std::string_view project_id);

// The façade's two ways in: files in the given order (the first failure stops the batch
// before anything is recorded), or one picture's bytes.
runtime::asio::awaitable<Result<Inserted>> add_paths(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                     std::optional<std::string> folder_id, std::string from,
                                                     std::vector<std::filesystem::path> paths);
runtime::asio::awaitable<Result<Inserted>> add_bytes(db::Db db, runtime::BlockingPool& pool, std::string project_id,
                                                     std::optional<std::string> folder_id, std::string from,
                                                     std::vector<std::byte> bytes, std::string name);

}  // namespace quorvella_core::added
