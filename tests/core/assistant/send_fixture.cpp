/*
 * Builds the records and files behind a turn, sends it through the runtime to the fake host, and
 * reads back what arrived. `ready` has to come before a send or a retry, because it writes the
 * host's script and creates the runtime they use. Pictures, uploads and clips get their database
 * row first and their file second, since the path is looked up by the new row's id. The readers
 * then take the last "execute" the host recorded, or query the chat's messages, journal and
 * pending notes.
 */
#include "tests/core/assistant/send_fixture.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <vips/vips8>

#include "core/files/add.hpp"
#include "core/repo/agent.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/uploads.hpp"
#include "core/sync/origin.hpp"
#include "core/sync/scope.hpp"
#include "gen/pictures/vips.hpp"
#include "tests/core/intake/fixtures.hpp"
#include "tests/support/await.hpp"
#include "tests/support/command.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/pictures.hpp"

namespace quorvella_test {

namespace fs = std::filesystem;
namespace sync = quorvella_core::sync;
using quorvella_core::Result;

namespace {

// Adding a constant to a black three-band picture gives a flat grey, so pictures of different
// levels can be told apart by content.
std::string png(int grey, int w = 64, int h = 48) {
  return saved(vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)) + grey, ".png");
}

// The folder is made first because an output stream does not create missing directories. The
// stream is a temporary, so it is closed before `put` returns and the file can be read at once.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

std::string answered(const Result<void>& r) { return r ? "" : error_text(r.error()); }

Sends::Sends() {
  film_folders(dir / f.id);
  // Has to succeed before `png` is used, as the pictures are made with libvips.
  if (quorvella_gen::pictures::vips::start().has_error()) throw std::runtime_error("libvips");
  run_id = run(f.id, f.s01);
}

// `file` is put in quotes here but `anchor` goes in as raw JSON, so a string has to bring its own
// quotes: the default yields `"anchor":"a1"`, and `null` yields a JSON null. The closing line feed
// lets further rules follow directly.
std::string Sends::anchors(const std::string& file, const std::string& anchor) {
  return "anchor reply {\"sessionFile\":\"" + file + "\",\"anchor\":" + anchor + "}\n";
}

art::AssistantRuntime& Sends::ready(const std::string& extra, const std::function<void(art::Config&)>& tweak) {
  // An "anchor " rule in `extra` replaces the default one instead of standing beside it.
  script(opens() + (extra.find("anchor ") == std::string::npos ? anchors() : "") + extra);
  // The runtime is built on the first call and kept. Later calls still replace the script, but
  // their `tweak` is not run.
  if (!ar) {
    art::Config config;
    config.host_path = paths::fake_host;
    config.sessions_root = dir / "agent";
    config.hello_timeout = std::chrono::milliseconds(5000);
    config.request_timeout = std::chrono::milliseconds(2000);
    if (tweak) tweak(config);
    ar.emplace(db(), hub, film, config, rt);
    ar->set_api_key("anthropic", quorvella_base::Secret("sk-test"));
  }
  return *ar;
}

Result<void> Sends::send(const art::UserTurn& turn, const std::string& id) {
  // The lambda captures nothing and takes its arguments by value, because a coroutine keeps its
  // parameters in its own frame but not the captures of its lambda.
  auto held = [](art::AssistantRuntime a, std::string c, art::UserTurn t) -> boost::asio::awaitable<std::optional<Result<void>>> {
    co_return co_await a.send(std::move(c), std::move(t));
  };
  // An empty `id` stands for the fixture's own chat. The star unwraps the optional that `held`
  // returns, and the result is moved out before that temporary ends.
  return std::move(*wait(sync::scope(sync::you, held(*ar, id.empty() ? chat : id, turn))));
}

Result<void> Sends::send_inner(const art::UserTurn& turn, std::optional<std::vector<std::string>> effects,
                               bool new_message, const std::string& id) {
  auto held = [](art::AssistantRuntime a, std::string c, art::UserTurn t, std::optional<std::vector<std::string>> e,
                 bool m) -> boost::asio::awaitable<std::optional<Result<void>>> {
    co_return co_await a.send_inner(std::move(c), std::move(t), std::move(e), m);
  };
  return std::move(*wait(sync::scope(sync::you, held(*ar, id.empty() ? chat : id, turn, std::move(effects), new_message))));
}

Result<void> Sends::retry(const std::string& id) {
  auto held = [](art::AssistantRuntime a, std::string c) -> boost::asio::awaitable<std::optional<Result<void>>> {
    co_return co_await a.retry(std::move(c));
  };
  return std::move(*wait(sync::scope(sync::you, held(*ar, id.empty() ? chat : id))));
}

art::UserTurn Sends::says(const std::string& text) {
  art::UserTurn t;
  t.text = text;
  return t;
}

boost::json::object Sends::context() const {
  const auto asked_for = asked("execute");
  // Calling `back()` on an empty array would be undefined, so a test that never reached the host
  // fails with a clear message instead.
  if (asked_for.empty()) throw std::runtime_error("no execute was read");
  return asked_for.back().at("turnContext").as_object();
}

boost::json::array Sends::pdfs() const {
  const auto asked_for = asked("execute");
  if (asked_for.empty()) throw std::runtime_error("no execute was read");
  return asked_for.back().at("pdfs").as_array();
}

boost::json::array Sends::attachments(const std::string& id) const {
  auto m = quorvella_core::repo::chats::messages(db(), id.empty() ? chat : id);
  if (!m) throw std::runtime_error(m.error().to_string());
  // Searches from the end, so replies that follow the operator's message are passed over.
  for (auto it = m.value().rbegin(); it != m.value().rend(); ++it) {
    if (it->role == "user") return it->content.at("attachments").as_array();
  }
  throw std::runtime_error("no operator message");
}

std::string Sends::last_turn_id(const std::string& id) const {
  // Ordering by rowid takes the journal row inserted last, whatever its turn id looks like.
  return q("SELECT turn_id FROM agent_turn_journal WHERE chat_id = '" + (id.empty() ? chat : id) +
           "' ORDER BY rowid DESC LIMIT 1");
}

std::string Sends::picture(const std::string& run, int grey) {
  const std::string id = image(f.id, run.empty() ? run_id : run, f.s01);
  put(q(fmt::format("SELECT path FROM images_here WHERE id = '{}'", id)), png(grey));
  return id;
}

std::string Sends::upload(int grey) {
  const std::string bytes = png(grey);
  // The counter makes a distinct 64-digit hex value for each upload, even when two have the same
  // grey: the first is 1001, written as 3e9 after 61 zeros. The 64 and 48 have to match the
  // default size in `png`.
  auto u = quorvella_core::repo::uploads::insert_upload(db(), f.id, "png", fmt::format("{:064x}", 1000 + ++next_),
                                                        "discussion", 64, 48);
  if (!u) throw std::runtime_error(u.error().to_string());
  auto path = quorvella_core::repo::uploads::upload_path(db(), f.id, u.value().id);
  if (!path) throw std::runtime_error(path.error().to_string());
  put(path.value(), bytes);
  return u.value().id;
}

std::string Sends::document(const std::string& name, const std::string& bytes, bool in_project) {
  // The work is a coroutine that needs the runtime's executor and its blocking pool, so it is
  // awaited here and callers get a finished document id.
  auto added = await(rt.executor(), quorvella_core::files::add_bytes(db(), rt.blocking(), f.id, name,
                                                                     bytes_of(bytes), in_project));
  if (!added) throw std::runtime_error(added.error().to_string());
  return added.value().id;
}

std::string Sends::clip() {
  const fs::path made = dir / fmt::format("clip{}.mp4", ++next_);
  // Qualified, because a bare `run` in this class finds the member that adds a run to the
  // database. The clip has 5 s at 24 frames, 120 in all, and `-g 12` puts a key frame at least
  // every half second.
  const auto r = quorvella_test::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc=s=64x48:r=24:d=5", "-c:v", "libx264", "-g", "12", "-pix_fmt", "yuv420p",
                                      made.string()});
  if (r.status != 0) throw std::runtime_error("ffmpeg failed");
  const std::string made_by = Repo::run(f.id, f.s01);
  sql(fmt::format("UPDATE runs SET origin = 'assistant', prompt = 'a walk', model_id = 'vid-model' WHERE id = '{}'",
                  made_by));
  const std::string id = video(f.id, made_by, f.s01);
  // Duration, frame rate and size repeat what ffmpeg was asked for above, so a change to one has
  // to be made in both places.
  sql(fmt::format("UPDATE videos SET playable = 1, duration_ms = 5000, fps_num = 24, fps_den = 1, w = 64, h = 48, "
                  "has_audio = 1 WHERE id = '{}'",
                  id));
  const fs::path path = q(fmt::format("SELECT path FROM videos_here WHERE id = '{}'", id));
  fs::create_directories(path.parent_path());
  fs::copy_file(made, path, fs::copy_options::overwrite_existing);
  // The poster is half the clip's size each way, which keeps its 4:3 shape.
  put(q(fmt::format("SELECT poster_path FROM videos_here WHERE id = '{}'", id)), png(90, 32, 24));
  return id;
}

void Sends::queue(const std::string& key, const std::string& text, const std::string& id) {
  if (auto r = quorvella_core::repo::agent::enqueue_agent_note(db(), id.empty() ? chat : id, key, text); !r) {
    throw std::runtime_error(r.error().to_string());
  }
}

std::string Sends::pending(const std::string& id) const {
  // The inner query sets the order, oldest first with rowid settling equal times, before the notes
  // are joined: "a" then "b" reads "a|b".
  return q("SELECT group_concat(note, '|') FROM (SELECT note FROM agent_pending_notes WHERE chat_id = '" +
           (id.empty() ? chat : id) + "' AND state = 'pending' ORDER BY created_at, rowid)");
}

}  // namespace quorvella_test
