#pragma once
// A cloud media engine of the test's own: it knows the paths it is told, "downloads" them by writing
// the scripted bytes after a delay, and records what it was asked.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/blobs/media.hpp"

namespace quorvella_core::db {
class Db;
}

namespace quorvella_test {

class FakeMedia : public quorvella_core::blobs::Media {
 public:
  struct Script {
    std::string project;
    quorvella_core::blobs::Want want;
    std::string bytes;                   // written to the path when the download ends well
    std::chrono::milliseconds delay{0};  // before the download ends
    bool fails = false;                  // ends badly, writing nothing
  };

  // Registered with the process-wide list of engines, as the engine of `db` when one is given.
  static std::shared_ptr<FakeMedia> make(const quorvella_core::db::Db* db = nullptr);
  ~FakeMedia() override;

  void knows(const std::filesystem::path& path, Script script);
  // Runs at the start of every `get` (a test can throw from it, or look at the thread).
  void on_get(std::function<void()> hook);
  // "want_of <path>", "get <project>", ... in the order they came.
  std::vector<std::string> calls() const;

  std::optional<std::pair<std::string, quorvella_core::blobs::Want>> want_of(
      const std::filesystem::path& path) override;
  std::shared_ptr<quorvella_core::blobs::Fetching> fetching(std::string_view project,
                                                            const quorvella_core::blobs::Want& want) override;
  std::optional<std::filesystem::path> get(std::string_view project, const quorvella_core::blobs::Want& want,
                                           std::chrono::milliseconds wait) override;
  // Recorded as "here <project>"; a file it wasn't told of counts as here.
  bool here(std::string_view project, const quorvella_core::blobs::Want& want) override;
  void shown(const std::filesystem::path& path) override;
  std::optional<quorvella_core::blobs::Served> serve_picture(const std::filesystem::path& path) override;
  std::optional<std::vector<std::byte>> stand_in(const std::filesystem::path& path) override;
  std::optional<std::vector<std::byte>> stand_in_of(std::string_view project, std::string_view hash) override;
  // Recorded as "set_open <project>".
  void set_open(std::string project_id) override;
  // Brings a known path as `get` does (its script's delay is the download), then reads the range.
  quorvella_core::Result<quorvella_core::blobs::Ranged> serve_missing(const std::filesystem::path& path,
                                                                      std::optional<std::string_view> range) override;

 private:
  FakeMedia() = default;
  void call(std::string what);
  const std::pair<const std::filesystem::path, Script>* find(std::string_view project,
                                                             const quorvella_core::blobs::Want& want) const;

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Script> scripts_;
  std::vector<std::string> calls_;
  std::function<void()> on_get_;
  std::map<std::filesystem::path, std::shared_ptr<quorvella_core::blobs::Fetching>> started_;
  std::vector<std::thread> downloads_;
};

}  // namespace quorvella_test
