/*
 * Sets up a film with an active scene and a runner, and gives tests the means to hold a driven run
 * still. The runner is pointed at a loopback port that takes connections and stays silent, so a
 * run remains in `submitting` until the listener is closed. Tests call `key()` before they confirm
 * or retry and `sent()` before they listen for something new; the destructor then closes the port
 * and waits for the drives to end. The other helpers write or read rows directly through SQL.
 */
#include "tests/core/runs/local.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "core/repo/scenes.hpp"
#include "core/store/pictures.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_test {

namespace store = quorvella_core::store;
namespace models = quorvella_gen::models;

// New runs go into the active scene, so a test can expect `f.s01` without naming it. A failure
// here throws, since later checks would mislead.
Local::Local() : f(film()) {
  auto set = quorvella_core::repo::scenes::set_active_scene(db(), f.id, f.s01);
  if (!set) throw std::runtime_error(set.error().to_string());
}

Local::~Local() {
  if (silent_ < 0) return;
  ::close(silent_);
  // Drives end on their own once the connection is reset. At most 200 rounds of 50 ms, so 10
  // seconds, and a stuck run can't hang the test program. The runtime and runner are still alive
  // in this body, as members are destroyed after it.
  for (int i = 0; i < 200 && count("FROM runs WHERE status IN ('submitting', 'collecting')") != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The ended drive still announces its end; give it the moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void Local::key() {
  const std::string at = silent();
  runner.set_fal(quorvella_gen::fal::FalClient::make(rt.executor(), "fal-test-key", {at, at, at}).value());
}

std::string Local::silent() {
  if (silent_ < 0) {
    silent_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The port is left at 0, so the system picks a free one and getsockname reads it back. Nothing
    // calls accept: the kernel completes connections into the backlog of 64, and the client then
    // waits for an answer.
    if (silent_ < 0 || ::bind(silent_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(silent_, 64) != 0 ||
        ::getsockname(silent_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    silent_port_ = ntohs(at.sin_port);
  }
  return fmt::format("http://127.0.0.1:{}", silent_port_);
}

std::string Local::picture(const std::string& project, const std::optional<std::string>& scene) {
  const std::string owner = run(project, scene);
  const std::string id = image(project, owner, scene);
  // The path comes from the view and not from the id, so the file lies where the runner will look
  // for it.
  const std::filesystem::path path = q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id));
  std::filesystem::create_directories(path.parent_path());
  store::Decoded pixels{8, 6, 3, store::Depth::U8, std::vector<std::byte>(8 * 6 * 3, std::byte{90})};
  auto png = store::encode(pixels, store::Format::Png).value();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  return id;
}

void Local::signed_in(const std::string& account) const {
  sql(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('user_id', '{}')", account));
}

models::GenSettings Local::settings(const std::string& model, const std::string& prompt,
                                    const std::vector<std::string>& refs) {
  models::GenSettings s;
  s.prompt = prompt;
  s.model_id = model;
  s.aspect = "16:9";
  s.count = 1;
  for (const auto& r : refs) s.references.push_back(models::Ref::make(r, models::RefKind::plain));
  return s;
}

quorvella_core::runs::RunRequest Local::request(const models::GenSettings& s, bool start) const {
  quorvella_core::runs::RunRequest r;
  r.project_id = f.id;
  r.origin = "user";
  r.settings = s;
  r.start = start;
  return r;
}

std::vector<std::string> Local::drained(quorvella_core::hub::Receiver<quorvella_core::runs::RunChanged>& rx) {
  std::vector<std::string> ids;
  while (auto item = rx.try_recv()) {
    // The receiver can hand out something other than a change; such items are taken off and
    // dropped.
    if (auto* c = std::get_if<quorvella_core::runs::RunChanged>(&*item)) ids.push_back(c->run_id);
  }
  return ids;
}

std::vector<std::string> Local::changed(quorvella_core::hub::Receiver<quorvella_core::runs::RunChanged>& rx) {
  std::vector<std::string> ids;
  for (auto& id : drained(rx)) {
    // Keeps the first mention: announcements for A, B, A give A, B.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  return ids;
}

void Local::sent() const {
  using namespace std::chrono_literals;
  const std::string unsent = "FROM runs WHERE status = 'submitting' AND sent_at IS NULL";
  // Ten seconds for the sends to be noted, then an exception, so that a drive that doesn't get
  // going shows up as a failure and not as a hang.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (count(unsent) != "0") {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("a driven card never reached fal");
    std::this_thread::sleep_for(10ms);
  }
  // The note is written a moment before it is announced.
  auto rx = runner.subscribe();
  // Ends after 100 ms in which nothing was announced; an announcement starts another round.
  do std::this_thread::sleep_for(100ms);
  while (!drained(rx).empty());
}

std::string Local::status(const std::string& run) const {
  return q(fmt::format("SELECT status FROM runs WHERE id = '{}'", run));
}

std::string Local::note(const std::string& run) const {
  return q(fmt::format("SELECT COALESCE(status_note, '-') FROM runs WHERE id = '{}'", run));
}

std::string Local::quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    // Doubles a quote inside the text, as SQL asks: it's becomes 'it''s'.
    if (c == '\'') out += c;
  }
  return out + "'";
}

std::string Local::count(const std::string& sql_from_where) const { return q("SELECT count(*) " + sql_from_where); }

}  // namespace quorvella_test
