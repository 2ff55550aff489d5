#pragma once
// A database opened as the program opens it, with helpers that seed films, folders, runs,
// pictures and videos as plain rows.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
#include "core/models/records.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

// The sentence of a refusal, or the error's text for anything else.
std::string refusal(const quorvella_core::Error& e);

// A time stamp that sorts after every smaller n.
std::string at(int n);

// A film as film creation makes it: scene S01 and the four asset-kind folders.
struct Film {
  std::string id;
  std::string s01;
  std::string characters;
  std::string locations;
  std::string props;
  std::string looks;
};

class Repo : public ::testing::Test {
 public:
  Repo();

  const quorvella_core::db::Db& db() const { return *db_; }
  // Runs `sql` on the writer; throws when it fails.
  void sql(const std::string& text) const;
  // The rows of a query, as quorvella_test::rows gives them.
  std::string q(const std::string& text) const;

  Film film(const std::string& name = "Film", const std::string& created_at = at(0));
  std::string folder(const std::string& project, const std::string& kind, const std::string& code,
                     const std::optional<std::string>& parent = std::nullopt, std::int64_t position = 0,
                     const std::string& created_at = at(1));
  std::string run(const std::string& project, const std::optional<std::string>& scene,
                  const std::string& status = "done", const std::string& created_at = at(1));
  std::string image(const std::string& project, const std::string& run, const std::optional<std::string>& scene,
                    const std::string& created_at = at(1));
  std::string video(const std::string& project, const std::string& run, const std::optional<std::string>& scene);

  // Makes the picture the folder's master.
  void lock(const std::string& folder, const std::string& image) const;
  void hide(const std::string& table, const std::string& id, const std::string& stamp = "x") const;
  // The row's `hidden_at`, or "visible".
  std::string hidden(const std::string& table, const std::string& id) const;
  void mark_deleted(const std::string& folder, const std::string& stamp = "x") const;
  // The folder's `deleted_at`, or "live".
  std::string deleted_at(const std::string& folder) const;
  // The person's composer draft of the film: its prompt and references (JSON).
  void draft(const std::string& project, const std::string& prompt, const std::string& refs = "[]") const;
  std::string prompt_of(const std::string& project) const;
  std::string refs_of(const std::string& project) const;
  // Puts a file where the picture's path says, so it counts as here.
  void put_file(const std::string& image) const;
  // The run's row as `run_row` reads it; throws when it can't be read.
  quorvella_core::models::Run run_record(const std::string& id) const;
  // The canvas of a folder (of the film itself with none) and a card on it showing the picture.
  std::string canvas(const std::string& project, const std::optional<std::string>& scene = std::nullopt);
  std::string card(const std::string& canvas, const std::string& image, double z = 0);
  // A note on a video, or a reply; its author id is NULL when `author_id` is empty.
  std::string video_note(const std::string& video, const std::optional<std::string>& mark, std::int64_t frame,
                         const std::optional<std::string>& parent = std::nullopt, const std::string& author = "Ada",
                         const std::string& author_id = "", const std::string& created_at = at(1));
  std::string video_mark(const std::string& video, std::int64_t in, std::int64_t out,
                         const std::string& created_at = at(1));

  TempDir dir;

 private:
  std::optional<quorvella_core::db::Db> db_;
  int next_ = 0;
};

// The picture and video records' tests: every write of the test body runs as the person using
// this computer, as the page's commands do.
class Records : public Repo {
 private:
  quorvella_core::sync::detail::SlotGuard as_you_{quorvella_core::sync::detail::thread_origin(),
                                                  quorvella_core::sync::you};
};

// A film whose scene S01 holds one visible video `v` of 100 frames (4 s at 25 fps).
class VideoRecords : public Records {
 protected:
  VideoRecords();
  Film f;
  std::string v;
};

}  // namespace quorvella_test
