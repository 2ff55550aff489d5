// The whole program as a person meets it: `quorvella_app::main` on a screen of its own, against
// quorvella-server run as ./run.sh runs it, driven only through its page's own controls (clicks,
// keys, the file dialogs it opens). The journey's steps, in order, what each leaves in the
// account's rows, and one start of the program that takes them; the journey's tests and its
// benchmark start the program through these.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/account/cloud.hpp"
#include "core/db/sqlite.hpp"
#include "tests/app/startup/child.hpp"
#include "tests/fakes/shell/page.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace journey_test {

namespace fs = std::filesystem;
using quorvella_test::spin_until;

inline constexpr const char* email = "ada@example.com";
inline constexpr const char* password = "a long enough password";
inline constexpr const char* film_name = "The Lighthouse";
inline constexpr const char* scene_text = "S02 Harbour at night";
inline constexpr const char* prompt = "A lighthouse keeper on the rock at dusk";
inline constexpr const char* asset_name = "Keeper";
inline constexpr const char* note_text = "Warmer light on the water?";
inline constexpr const char* reply_text = "Tried it, much better";
inline constexpr const char* asked_scene = "S03 The storm";
inline constexpr const char* provider_key = "sk-ant-journey";
inline constexpr const char* brief_text = "A keeper alone on the rock, the storm coming in.";
inline constexpr const char* video_prompt = "The keeper climbs the lamp room stairs";
inline constexpr const char* frame_note = "Hold on the lamp here";
// The frame the note marks, counted from 0: half a second in.
inline constexpr int noted_frame = 12;
// The person the film is shared with, on a second computer; a first sign-in makes the account.
inline constexpr const char* second_email = "ben@example.com";

// The steps in the order a person takes them; a run reports each as "name ok" or "name: why".
inline const std::vector<std::string> steps{"sign-in", "film",   "scene", "brief",     "script", "generate", "like",
                                            "lock",    "canvas", "video", "assistant", "undo",   "share",    "export"};
// The second computer's, beside the first's "share": signed in, the shared film at home, in it
// where the first one's person is, and that person's cursor there.
inline const std::vector<std::string> second_steps{"sign-in", "shared", "join", "cursor"};

// What each step leaves in the account's rows, once the page shows it done: a query and its answer.
struct Saved {
  std::string sql, want;
};
Saved saved_by(const std::string& step);

// A JavaScript string literal.
std::string js(const std::string& text);

// Every database under a home's data folder: the account's folder is named at the first sign-in.
inline std::vector<fs::path> databases(const fs::path& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home / "data", ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == "quorvella.db") out.push_back(it->path());
  return out;
}

// The account's database as the running program keeps it, read on connections of their own kept
// open: a reader that asks every millisecond doesn't slow the program's writes by opening them
// again and again.
class Rows {
 public:
  explicit Rows(fs::path home) : home_(std::move(home)) {}
  // The rows of `sql` ("" when there is no database yet or the query fails).
  std::string operator()(const std::string& sql) {
    // The folder is looked at again at most every 50 ms: the account's database is made at the first
    // sign-in, and a walk on every ask would load a reader that asks every millisecond.
    const auto now = std::chrono::steady_clock::now();
    if (now - listed_at_ > std::chrono::milliseconds(50)) {
      files_ = databases(home_);
      listed_at_ = now;
    }
    for (const fs::path& file : files_) {
      auto c = open_.find(file);
      if (c == open_.end()) {
        auto opened = quorvella_core::db::Connection::open(file, quorvella_core::db::OpenFlags::read_only);
        if (!opened) continue;
        c = open_.emplace(file, std::move(opened).value()).first;
      }
      try {
        std::string got = quorvella_test::rows(c->second, sql);
        if (!got.empty()) return got;
      } catch (const std::exception&) {
      }
    }
    return "";
  }
  // Whether `sql` answers `want` within `seconds`.
  bool until(const std::string& sql, const std::string& want, double seconds = 20) {
    return spin_until([&] { return (*this)(sql) == want; }, seconds);
  }

 private:
  fs::path home_;
  std::vector<fs::path> files_;
  std::chrono::steady_clock::time_point listed_at_{};
  std::map<fs::path, quorvella_core::db::Connection> open_;
};

using quorvella_test::ServerProcess;

// The variable's value, "" when it is not set.
std::string env(const char* name);

// The lines of a file a start writes in its home ("shown", "report"), none while there is none.
inline std::vector<std::string> lines_in(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// One start of the program in this process, as the journey spawns it: the steps from "first" to before
// "last" of QUORVELLA_JOURNEY_STEPS ("first last kill_at"), in QUORVELLA_JOURNEY_HOME, against the server of
// QUORVELLA_JOURNEY_SERVER ("base authorize ca"); the second computer's steps when
// QUORVELLA_JOURNEY_ROLE is "second", the other computer's home in QUORVELLA_JOURNEY_OTHER. It ends
// the process with the program's status.
int run_program();

}  // namespace journey_test
