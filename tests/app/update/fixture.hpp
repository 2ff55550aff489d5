/*
 * Sets up an installed tree at 1.3.0 in a temporary folder, a local server, two sets of signing
 * keys and an updater joined to them. A test takes a feed from offer, may alter it, and passes it
 * to serve, which scripts the server's answers for the feed and its archive before the updater
 * looks. The updater reads its time from clock and reports restarts to a callback, so tests move
 * time by hand and no program is started. A derived SetUp must call this one first, as the feeds
 * need the server's address and the keys.
 */
#pragma once
// A running program at 1.3.0 in an installed tree, its data folder, the stand-in server with the
// feed's keys, and the feeds it offers, for the updater's tests and its commands' tests.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "app/update/updates.hpp"
#include "base/base64.hpp"
#include "core/runtime/runtime.hpp"
#include "core/update_feed/judge.hpp"
#include "server/server.hpp"
#include "tests/core/update/signing.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test::update {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace u = quorvella_core::update;
namespace up = quorvella_app::update;
namespace t = quorvella_test::update;
using quorvella_server::Knob;

inline constexpr const char* feed_path = "/v1/updates/demo/latest.json";

class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = quorvella_server::Server::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(started).value();
    // The updater is given the first set; the second exists to sign feeds it must refuse.
    keys = t::make_keys(dir / "keys");
    other = t::make_keys(dir / "other");
    root = dir / "tree";
    fs::create_directories(root / "versions" / "1.3.0");
    for (const auto& [name, text] : t::version_files("1.3.0")) {
      fs::create_directories((root / "versions" / "1.3.0" / name).parent_path());
      t::write_text(root / "versions" / "1.3.0" / name, text, name == "quorvella" ? 0755 : 0644);
    }
    // The link's target is relative to the tree, so reading it back gives "versions/1.3.0" without
    // the temporary folder's path.
    fs::create_directory_symlink("versions/1.3.0", root / "current");
    seen = dir / "data" / "update-feed-seen";
    updates = make_updates();
  }

  // Can be called again within a test to stand for a new process: the new updater shares the data
  // folder but none of the old one's memory.
  std::shared_ptr<up::Updates> make_updates() {
    up::Config c;
    c.host = server->base();
    c.key = keys.key;
    c.ca_file = server->ca_file().string();
    c.platform = "linux-x86_64";
    c.program = root / "versions" / "1.3.0" / "quorvella";
    c.data_folder = dir / "data";
    c.running = "1.3.0";
    return std::make_shared<up::Updates>(rt, c, u::Timing{}, [this] { return clock; },
                                         [this](const fs::path& p) -> quorvella_core::Result<void> {
                                           std::lock_guard lock(relaunch_mutex);
                                           // Recorded before relaunch_works is read, so a restart
                                           // that fails is in the list too.
                                           relaunched.push_back(p);
                                           if (!relaunch_works) return quorvella_core::Error::other("no");
                                           return quorvella_core::success();
                                         });
  }

  struct Feed {
    json::object doc;
    std::string archive;
  };
  // A feed offering `version`, signed over what the check reports, and its archive.
  Feed offer(const std::string& version, std::int64_t published = 100, const std::string& channel = "demo") {
    Feed f;
    f.archive = t::make_archive(dir.path(), version, t::version_files(version));
    const fs::path file = dir / ("archive-" + version);
    t::write_text(file, f.archive);
    const std::string archive_sig = quorvella_base::base64(t::sign_file(keys, file));
    const std::string url = server->base() + "/v1/updates/demo/quorvella-" + version + ".tar.gz";
    // Built from the same address and archive signature as the feed below, so changing either in
    // the feed afterwards breaks the match with the manifest's signature.
    const auto manifest =
        quorvella_core::update_feed::manifest_text(channel, published, {version, url, archive_sig});
    f.doc["version"] = version;
    f.doc["platforms"] = json::object{{"linux-x86_64", json::object{{"url", url}, {"signature", archive_sig}}}};
    f.doc["channel"] = channel;
    f.doc["published"] = published;
    f.doc["manifest_signature"] = quorvella_base::base64(t::sign(keys, *manifest));
    return f;
  }
  void serve(const Feed& f) {
    server->script("GET", feed_path, {Knob::json(200, json::serialize(f.doc))});
    // The archive is served under the address its version gives, not under the feed's own "url".
    // Version "1.4.0" is found at quorvella-1.4.0.tar.gz even when a test has edited that field.
    const std::string version(f.doc.at("version").as_string());
    server->script("GET", "/v1/updates/demo/quorvella-" + version + ".tar.gz",
                   {Knob::text(200, f.archive, "application/octet-stream")});
  }

  u::LookOutcome look() { return *rt.wait(up::look(updates)); }
  std::size_t archives_fetched() const { return server->count("GET", "/v1/updates/demo/quorvella-"); }
  std::string current() const { return fs::read_symlink(root / "current").string(); }

  // Declared first and so destroyed last, after the updater that was made with it.
  quorvella_core::runtime::Runtime rt;
  quorvella_test::TempDir dir;
  std::unique_ptr<quorvella_server::Server> server;
  t::Keys keys, other;
  fs::path root, seen;
  // Starts at 1000 s and moves only when a test adds to it. The updater's callback reads it anew
  // on each call.
  u::Instant clock{std::chrono::seconds(1000)};
  // Guards relaunched, which the restart callback may fill from a run-time thread while a test
  // reads it.
  std::mutex relaunch_mutex;
  std::vector<fs::path> relaunched;  // each program a relaunch started
  std::atomic<bool> relaunch_works{true};
  std::shared_ptr<up::Updates> updates;
};

// Any other outcome gives a fixed text, so a comparison fails with something readable instead of
// an exception.
inline std::string failed_text(const u::LookOutcome& o) {
  const auto* f = std::get_if<u::LookOutcome::Failed>(&o.v);
  return f ? f->text : "(not failed)";
}

}  // namespace quorvella_test::update
