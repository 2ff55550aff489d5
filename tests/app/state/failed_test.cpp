// A start that fails: its dialog, what each answer opens and the status every answer ends with.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/folders.hpp"
#include "app/startup/failed.hpp"
#include "app/state/init.hpp"
#include "core/db/migrate.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/fakes/shell/recording.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace state = quorvella_app::state;
namespace platform = quorvella_app::platform;

const state::TrashMove no_trash = [](const fs::path&) { return std::nullopt; };

// Runs a real start that is expected to fail and returns its error text. A start that succeeds is
// recorded as a test failure and gives an empty string, because there is then no error to read.
std::string failure_of(const state::Folders& folders) {
  quorvella_core::runtime::Runtime rt(1, 4);
  auto built = state::init(rt, folders, no_trash, quorvella_core::account::CloudConfig{});
  EXPECT_FALSE(built);
  return built ? std::string() : built.error();
}

// Writes the schema number into SQLite's own header field. Opening creates a missing file but not
// a missing folder, so the folder must exist first. A failed assertion leaves only this helper,
// not the calling test.
void set_version(const fs::path& file, int version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

class Failed : public ::testing::Test {
 protected:
  quorvella_test::TempDir dir;
  // Built from the temporary folder above, so that member has to stay declared first.
  state::Folders folders{dir / "data", dir / "films", "", dir.path()};
};

TEST_F(Failed, TheFailureTextsOfTheSteps) {
  // A plain file at the data path makes creating the folder fail whatever the user's permissions,
  // even for root.
  std::ofstream(dir / "data") << "a file where the folder goes";
  const std::string text = failure_of(folders);
  EXPECT_TRUE(text.starts_with("couldn't create " + (dir / "data").string() + " (")) << text;
  EXPECT_EQ(quorvella_app::failure_message(text, folders.data),
            "Quorvella couldn't open your data.\n\nWhat went wrong: " + text);
}

TEST_F(Failed, ANewerDatabaseShowsItsOneSentenceAlone) {
  fs::create_directories(folders.data);
  // One above the current schema is the lowest number that counts as newer.
  set_version(folders.data / "quorvella.db", quorvella_core::db::current_version() + 1);
  const std::string text = failure_of(folders);
  EXPECT_EQ(text, quorvella_app::newer_version_text);
  // Pins the length in bytes, so rewording the sentence means changing this number too.
  EXPECT_EQ(text.size(), 122u);
  EXPECT_EQ(quorvella_app::failure_message(text, folders.data), text);
}

TEST_F(Failed, ADamagedDatabaseNamesTheBackupsWhenThereAreAny) {
  fs::create_directories(folders.data);
  // SQLite files begin with a fixed header, so 8192 bytes of "x" can't be opened as a database.
  std::ofstream(folders.data / "quorvella.db") << std::string(8192, 'x');
  const std::string text = failure_of(folders);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(quorvella_app::failure_message(text, folders.data),
            "Quorvella couldn't open your data.\n\nWhat went wrong: " + text);
  // An empty backups folder must not promise a copy; the text changes only once a file is in it.
  fs::create_directories(folders.data / "backups");
  EXPECT_EQ(quorvella_app::failure_message(text, folders.data),
            "Quorvella couldn't open your data.\n\nWhat went wrong: " + text);
  // The content isn't a database, so the message depends on the file being there and not on its
  // being usable.
  std::ofstream(folders.data / "backups" / "quorvella-v3.db") << "copy";
  EXPECT_EQ(quorvella_app::failure_message(text, folders.data),
            "Quorvella couldn't open your data. A copy of your data from before the last update is in the backups "
            "folder.\n\nWhat went wrong: " +
                text);
}

TEST_F(Failed, EveryAnswerHidesNothingMoreOpensItsFolderAndExitsWithOne) {
  struct Case {
    std::optional<std::size_t> answer;
    std::optional<fs::path> opened;
  };
  // The data folder unreachable: "Show logs" still opens the logs folder.
  const fs::path unreachable = dir / "no" / "such" / "data";
  // Answers are positions in the button list checked below: 0 is the data folder, 1 the logs, 2
  // quit. No answer at all behaves like quit and opens nothing.
  const Case cases[] = {{0, unreachable}, {1, platform::logs_folder()}, {2, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    quorvella_test::FakeShell shell;
    quorvella_test::FakeWindow window;
    quorvella_test::FakeDialogs dialogs;
    dialogs.message_answers = {c.answer};
    std::mutex mutex;
    std::vector<fs::path> opened;
    quorvella_app::startup_failed(shell, window, dialogs, unreachable, "couldn't create x (denied)",
                                  [&](const fs::path& p) {
                                    std::lock_guard lock(mutex);
                                    opened.push_back(p);
                                  });
    // The exit may come from another thread, so this polls for up to 500 * 10 ms, about 5 s.
    for (int i = 0; i < 500 && !shell.exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shell.exit_code(), 1);
    EXPECT_EQ(window.calls(), std::vector<std::string>{"hide"});
    ASSERT_EQ(dialogs.messages.size(), 1u);
    const platform::MessageDialog& d = dialogs.messages[0];
    EXPECT_EQ(d.kind, platform::MessageKind::error);
    EXPECT_EQ(d.title, "Quorvella can't start");
    EXPECT_EQ(d.buttons, (std::vector<std::string>{"Show data folder", "Show logs", "Quit"}));
    std::lock_guard lock(mutex);
    // Checked as soon as the exit code is seen, so the folder has to be opened before the exit is
    // asked for.
    EXPECT_EQ(opened, c.opened ? std::vector<fs::path>{*c.opened} : std::vector<fs::path>{});
  }
}

}  // namespace
