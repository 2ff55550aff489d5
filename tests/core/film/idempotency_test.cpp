// Every write tool under one call id acts once: the line delivered again answers alike and
// changes nothing more, and a call cut off by the program's death is refused as interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "core/open/open.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/generator.hpp"
#include "core/runs/runner.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/film/tools_fixture.hpp"
#include "tests/support/migrate_to.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace json = boost::json;
using quorvella_test::FilmTools;

// Calls each write tool with a chosen call id and compares text dumps of the rows taken before the
// call, after it and after a repeat. The kill check needs two processes: the parent runs this same
// binary again with this variable naming a meeting folder, the child leaves `scope` and then
// `hung` there, and the parent kills it, opens its database and sends the same id again. In both
// halves a token has to be registered for the chat and a turn begun under it before a write tool
// is called.
constexpr const char* kill_dir_env = "QUORVELLA_FILM_KILL_DIR";

class FilmOnce : public FilmTools {
 protected:
  // Moves the fixture to a development chat, because tools in the list below such as
  // `create_scenes` and `update_brief` are refused from a normal chat. The folder is made first so
  // that the Brief has somewhere to be written.
  FilmOnce() {
    std::filesystem::create_directories(dir / f.id);
    chat = new_chat("development");
    token = surface->register_token(f.id, chat).value();
    surface->begin_turn_with_id(token, "t1", false, std::nullopt);
  }

  // Every row the tools may touch, and the Brief's text; the ledger and the call log apart.
  std::string film_dump() const {
    std::string out;
    // The rows are read without an ORDER BY, so two dumps are equal when the tables hold the same
    // rows in the same reading order. A table missing from this list could change on a repeat
    // without the test noticing.
    for (const char* table : {"projects", "scenes", "runs", "run_references", "images", "generator_state",
                              "video_generator_state", "canvases", "canvas_nodes",
                              "canvas_revisions", "notes", "conversations", "messages", "brief_versions",
                              "notifications", "sync_outbox"}) {
      out += fmt::format("{}:\n{}\n", table, q(fmt::format("SELECT * FROM {}", table)));
    }
    // A repeat may log itself as a `tool_call` event, so those rows are left out and any other new
    // event makes the dumps differ.
    out += q("SELECT * FROM events WHERE kind != 'tool_call'");
    // A Brief that doesn't exist yet reads as empty text, which lets the dump run before
    // `update_brief` has had its turn.
    std::ifstream brief(dir / f.id / "context.md");
    out += std::string((std::istreambuf_iterator<char>(brief)), std::istreambuf_iterator<char>());
    return out;
  }
  std::int64_t revision() const { return quorvella_core::repo::generator::get_generator(db(), f.id).value().revision; }
  // Asks through the tool itself, so it makes a call of its own. It throws on failure because
  // gtest's ASSERT macros can't be used in a function that returns a value.
  std::int64_t video_revision() {
    auto out = call("get_video_draft", json::object());
    if (!out) throw std::runtime_error(out.error().to_string());
    return out.value().at("value").at("revision").as_int64();
  }
};

TEST_F(FilmOnce, EachWriteToolDeliveredTwiceUnderOneCallIdActsOnce) {
  const std::string r = run(f.id, f.s01);
  const std::string liked = image(f.id, r, f.s01), ref = image(f.id, r, f.s01), locked = image(f.id, r, f.s01);
  const std::string anna = quorvella_core::repo::assets::create_asset(db(), f.id, f.characters, "Anna").value();
  struct Case {
    const char* tool;
    std::function<json::value()> args;
  };
  // The arguments are functions, run just before their call, so a revision is read after the
  // earlier cases have moved it on. The order matters too: `lock_image` names the variant Young,
  // which `add_variants` makes one step before.
  const std::vector<Case> cases = {
      {"like_image", [&] { return json::value{{"image_id", liked}}; }},
      {"propose_prompt", [&] { return js(R"({"prompt": "A fox at dawn"})"); }},
      {"present_options", [&] { return js(R"({"question": "Which?", "options": ["a", "b"]})"); }},
      {"add_reference", [&] { return json::value{{"image_id", ref}, {"revision", revision()}}; }},
      {"set_generator", [&] { return json::value{{"revision", revision()}, {"prompt", "a lighthouse"}}; }},
      {"set_video_draft", [&] { return json::value{{"revision", video_revision()}, {"prompt", "waves"}}; }},
      {"propose_video_prompt", [&] { return js(R"({"scene": "S01", "prompt": "waves at dusk"})"); }},
      {"generate",
       [&] {
         return json::value{{"revision", revision()},
                            {"settings",
                             {{"prompt", "a fox"},
                              {"model_id", "nano-banana-2"},
                              {"aspect", "16:9"},
                              {"references", json::array()}}}};
       }},
      {"add_note", [&] { return js(R"({"text": "Look here", "scene_code": "S01"})"); }},
      {"create_scenes", [&] { return js(R"({"items": [{"code": "S05", "title": "Rain"}]})"); }},
      {"create_assets", [&] { return js(R"({"items": [{"kind": "location", "name": "Dock", "variants": ["Day"]}]})"); }},
      {"add_variants", [&] { return js(R"({"asset": "Anna", "names": ["Young"]})"); }},
      {"lock_image", [&] { return json::value{{"image_id", locked}, {"asset", "Anna"}, {"variant", "Young"}}; }},
      {"update_brief", [&] { return js(R"({"text": "# The film\n", "note": "first"})"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Built once and before the dump: both deliveries send the same arguments, and whatever
    // `video_revision` causes is over before anything is measured.
    const json::value args = c.args();
    const std::string id = fmt::format("pi:{}:t1:{}", chat, ++n);
    // Reading the events also empties them, so the count further down covers the first delivery
    // alone.
    events();
    const std::string before = film_dump();
    auto first = call(c.tool, args, id);
    ASSERT_TRUE(first) << first.error().to_string();
    const std::string after = film_dump();
    EXPECT_NE(after, before) << "the call changed nothing";
    // The activity event comes even with a repeat, so more than one event is needed to show that
    // the change itself was announced.
    EXPECT_GT(events().size(), 1u);
    auto again = call(c.tool, args, id);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again.value(), first.value());
    EXPECT_EQ(film_dump(), after);
    // The repeat still shows activity in the chat, but none of the events that would tell a
    // listener about a change.
    EXPECT_EQ(events(), std::vector<std::string>{"assistant_activity"});
    EXPECT_EQ(q(fmt::format("SELECT state FROM tool_calls WHERE tool_use_id = '{}'", id)), "done");
  }
  (void)anna;
}

// The child: a like whose write hangs inside its unit of work, after the ledger reserved its id.
TEST_F(FilmOnce, KilledMidCallChild) {
  // In an ordinary run of the whole binary the variable is unset and this test steps aside;
  // otherwise it would hang for good.
  const char* where = std::getenv(kill_dir_env);
  if (!where) GTEST_SKIP() << "run by KilledMidCallLeavesThePendingCallRefusedAsInterrupted";
  const std::filesystem::path out = where;
  const std::string img = image(f.id, run(f.id, f.s01), f.s01);
  // Four lines in the order the parent reads them. The temporary stream closes at the end of the
  // statement, so the file is complete before the like starts and `hung` can appear.
  std::ofstream(out / "scope") << (dir / "quorvella.db").string() << "\n" << f.id << "\n" << chat << "\n" << img << "\n";
  // Runs inside SQLite, in the middle of the UPDATE. The marker file is closed before the wait,
  // and the loop is there because `pause` returns whenever a signal handler has run.
  auto hang = [out](quorvella_core::db::FunctionContext& ctx) {
    std::ofstream(out / "hung") << "1";
    for (;;) ::pause();
    ctx.result_null();
  };
  ASSERT_TRUE(db().conn()->create_function("hang_here", 0, {}, hang));
  // A TEMP trigger belongs to this connection and isn't stored in the database file, so the parent
  // can like the same image later without hanging. BEFORE means the row is still untouched when
  // the process dies.
  sql("CREATE TEMP TRIGGER hang_like BEFORE UPDATE OF liked_at ON images BEGIN SELECT hang_here(); END");
  (void)call("like_image", json::value{{"image_id", img}}, std::string("pi:killed"));
  ADD_FAILURE() << "the like came back";
}

TEST(FilmKilled, KilledMidCallLeavesThePendingCallRefusedAsInterrupted) {
  quorvella_test::TempDir meeting;
  char self[4096] = {};
  // `readlink` adds no terminating zero; the zeroed buffer and the byte held back from its size
  // supply one.
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The variable is set after the fork, so the parent's own environment stays as it was. If
  // `execl` fails, `_exit` leaves without running the exit handlers copied from the parent.
  if (child == 0) {
    ::setenv(kill_dir_env, meeting.path().c_str(), 1);
    ::execl(self, self, "--gtest_filter=FilmOnce.KilledMidCallChild", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(meeting.path() / "hung") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Noted before the kill and asserted after `waitpid`, so a failed check can't leave a hanging
  // child behind.
  const bool hung = std::filesystem::exists(meeting.path() / "hung");
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(hung) << "the child never reached its write";
  // Tells a child that was killed while hanging from one that ended by itself.
  ASSERT_TRUE(WIFSIGNALED(status));

  std::ifstream scope(meeting.path() / "scope");
  std::string path, project, chat, img;
  std::getline(scope, path);
  std::getline(scope, project);
  std::getline(scope, chat);
  std::getline(scope, img);
  {
    // The program opened again on the killed one's folder.
    auto opened = quorvella_core::open::open_account(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    const quorvella_core::db::Db db = std::move(opened).value();
    // The reservation of the id was committed apart from the like, so it outlives the kill while
    // the unfinished write is gone.
    EXPECT_EQ(quorvella_test::rows(*db.conn(), "SELECT state FROM tool_calls WHERE tool_use_id = 'pi:killed'"),
              "pending");
    EXPECT_EQ(quorvella_test::rows(*db.conn(), fmt::format("SELECT IFNULL(liked_at, '-') FROM images WHERE id = '{}'",
                                                           img)),
              "-");
    quorvella_core::runtime::Runtime rt{2};
    quorvella_core::hub::Hub hub;
    auto surface = std::make_shared<quorvella_core::film::Film>(
        db, quorvella_core::runs::Runner(db, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), hub);
    const std::string token = surface->register_token(project, chat).value();
    surface->begin_turn_with_id(token, "t1", false, std::nullopt);
    // Two layers come back: the outer one says the wait ended with a result, the inner one holds
    // the tool's answer, which has to be an error here.
    auto again = rt.wait(surface->call(token, "like_image", std::string("pi:killed"), json::value{{"image_id", img}}));
    ASSERT_TRUE(again);
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error().to_string(),
              "rejected: This film action may already have happened, but its result was interrupted. Inspect the "
              "film before trying a new action.");
    // The refused repeat doesn't try the like again either; the mark is still unset.
    EXPECT_EQ(quorvella_test::rows(*db.conn(), fmt::format("SELECT IFNULL(liked_at, '-') FROM images WHERE id = '{}'",
                                                           img)),
              "-");
  }
  // The killed child couldn't remove its own temporary folder. The block above has ended by now,
  // so the database is closed before its files go.
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

}  // namespace
