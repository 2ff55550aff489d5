#pragma once
// A database opened as the program opens it, with helpers that seed films, folders, runs,
// pictures and videos as plain rows.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/db/db.hpp"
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
  void mark_deleted(const std::string& folder, const std::string& stamp = "x") const;
  // The person's composer draft of the film: its prompt and references (JSON).
  void draft(const std::string& project, const std::string& prompt, const std::string& refs = "[]") const;
  std::string prompt_of(const std::string& project) const;
  std::string refs_of(const std::string& project) const;
  // Puts a file where the picture's path says, so it counts as here.
  void put_file(const std::string& image) const;

  TempDir dir;

 private:
  std::optional<quorvella_core::db::Db> db_;
  int next_ = 0;
};

}  // namespace quorvella_test
