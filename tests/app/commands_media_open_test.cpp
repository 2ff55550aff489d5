// Opening a document: its file is brought here first when the cloud keeps it, then handed to the
// system's "open", which nobody waits for; the real launcher hands a script over as a file and
// never runs it.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands/dispatch.hpp"
#include "app/platform/opener.hpp"
#include "core/api/files.hpp"
#include "tests/app/commands_media_fixture.hpp"
#include "tests/core/api/heard.hpp"
#include "tests/support/command.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace blobs = quorvella_core::blobs;
namespace api = quorvella_core::api;
using namespace std::chrono_literals;

class OpenFile : public quorvella_test::MediaCommands {
 protected:
  OpenFile() : path(doc_path) {}

  json::object args() { return json::object{{"projectId", f.id}, {"fileId", doc}}; }
  // The cloud keeps the document: its file is gone here and the media engine knows it.
  std::shared_ptr<quorvella_test::FakeMedia> in_the_cloud() {
    fs::remove(path);
    share(f.id, "editor");
    return with_media();
  }
  blobs::File want() const { return blobs::File{fs::relative(path, dir / f.id).string()}; }

  const std::string path;
};

TEST_F(OpenFile, TheFileArrivingWithinTheWaitIsOpenedOnce) {
  in_the_cloud()->knows(path, {f.id, want(), "words again", 300ms});
  const auto got = call("open_file", args());
  EXPECT_EQ(got.said(), "ok");
  EXPECT_EQ(got.text, "null");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{path});
  EXPECT_EQ(quorvella_test::read_file(path), "words again");
}

TEST_F(OpenFile, NothingIsLaunchedForAFileThatIsNotHere) {
  in_the_cloud()->knows(path, {f.id, want(), "", 0ms, true});
  EXPECT_EQ(call("open_file", args()).said(), "That file isn't on this computer yet. Try again in a moment.");
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(OpenFile, ALocalFilmsLostFileIsMissing) {
  fs::remove(path);
  EXPECT_EQ(call("open_file", args()).said(), "That file is missing. Add it again.");
  EXPECT_EQ(call("open_file", json::object{{"projectId", f.id}, {"fileId", "fil_nope"}}).said(),
            "That file isn't in this project");
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(OpenFile, ALauncherThatFailsAnswersItsOwnText) {
  opener->refuse("No application is registered as handling this file");
  EXPECT_EQ(call("open_file", args()).said(), "No application is registered as handling this file");
  EXPECT_EQ(opener->opened(), std::vector<std::string>{path});
}

// The desktop's handler of plain text is a stub that writes down what it was given; the
// document is an executable script that would leave a file behind if it ran.
TEST_F(OpenFile, TheSystemLauncherHandsAScriptOverAsOneFileUri) {
  const fs::path desk = dir / "desk";
  const fs::path data = desk / "data";
  const fs::path config = desk / "config";
  const fs::path handed = desk / "handed";
  const fs::path side_effect = desk / "ran";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const fs::path stub = desk / "stub.sh";
  quorvella_test::write_file(stub, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{}.part'\nmv '{}.part' '{}'\n",
                                               handed.string(), handed.string(), handed.string()));
  fs::permissions(stub, fs::perms::owner_all);
  quorvella_test::write_file(data / "applications" / "quorvella-stub.desktop",
                             fmt::format("[Desktop Entry]\nType=Application\nName=Stub\nExec={} %U\n"
                                         "MimeType=text/plain;application/x-shellscript;text/x-shellscript;\n",
                                         stub.string()));
  quorvella_test::write_file(config / "mimeapps.list",
                             "[Default Applications]\ntext/plain=quorvella-stub.desktop\n"
                             "application/x-shellscript=quorvella-stub.desktop\n"
                             "text/x-shellscript=quorvella-stub.desktop\n");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  const fs::path script = dir / "run.txt";
  quorvella_test::write_file(script, fmt::format("#!/bin/sh\ntouch '{}'\n", side_effect.string()));
  auto added = quorvella_test::as_you(rt, api::add_files(core, rt.blocking(), f.id, {script.string()}, true));
  ASSERT_TRUE(added) << added.error().text;
  const auto& stored = added.value().at(0);
  fs::permissions(stored.path, fs::perms::owner_all);

  quorvella_app::commands::Dispatcher real(rt, [this] { return state.get(); },
                                           quorvella_app::commands::Services{{}, quorvella_app::platform::system_opener(), {}, {}, {}});
  const auto got = quorvella_test::answer_of(real, "open_file", json::object{{"projectId", f.id}, {"fileId", stored.id}});
  ASSERT_EQ(got.said(), "ok");
  for (int i = 0; i < 500 && !fs::exists(handed); ++i) std::this_thread::sleep_for(10ms);
  // One argument naming the stored file: GIO hands a handler asking for URIs a local file's path
  // or its URI, by its version.
  const std::string given = quorvella_test::read_file(handed);
  EXPECT_TRUE(given == stored.path + "\n" || given == "file://" + stored.path + "\n") << given;
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(side_effect));
}

}  // namespace
