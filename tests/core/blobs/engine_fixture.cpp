/*
 * Sets up what the media engine needs to run in a test: a database and film folder on disk, a
 * local server, a scripted token and a run-time. Order matters while building, because the token,
 * the transport and the store take their values from the running server, and the engine takes all
 * of them. A file on the server and its picture row in the database are made separately, so a test
 * can have one without the other. The query and range helpers then read back what the engine
 * recorded and requested.
 */
#include "tests/core/blobs/engine_fixture.hpp"

#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "core/blobs/store/store.hpp"
#include "core/sync/origin.hpp"
#include "tests/support/migrate_to.hpp"

namespace quorvella_test {

namespace blobs = quorvella_core::blobs;
namespace net = quorvella_core::sync::net;

// No value stands for nobody signed in. The token text is the same before and after a refresh,
// since refresh() doesn't touch it.
boost::asio::awaitable<std::optional<net::Headers>> TestToken::headers() {
  if (!signed_in) co_return std::nullopt;
  co_return net::Headers{{"authorization", "Bearer " + token_}};
}

// The call is counted even when the scripted answer is false, so a test can tell a refused refresh
// from one that was not tried.
boost::asio::awaitable<bool> TestToken::refresh() {
  ++refreshed;
  co_return refreshes.load();
}

// The same length and seed give the same bytes, and so the same hash; a test that needs two
// different files passes another seed. Each draw fills eight bytes, low byte first, and the last
// is cut: n = 10 takes two draws and uses two bytes of the second.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>((v >> (8 * j)) & 0xff);
  }
  return out;
}

MediaFixture::MediaFixture()
    : films(dir / "films"), film(films / "a"), db(open_db(dir / "quorvella.db")) {
  std::filesystem::create_directories(film);
  auto started = quorvella_server::Server::start();
  // A constructor has no result to return, so a server that can't start ends the test by an
  // exception.
  if (!started) throw std::runtime_error(started.error());
  server = std::move(started).value();
  server->add_film("prj_a", "user-1");
  token = std::make_shared<TestToken>(server->token_for("user-1"));
  transport = std::make_shared<net::Http>(rt.executor(), server->base(), "test", server->ca_file().string());
  auto store = blobs::store::HttpStore::make_default(rt.executor(), server->ca_file().string());
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    // {0} is the account film's folder and {1} the folder above it; the doubled braces come out as
    // an empty JSON object. "prj_l" has a NULL account, which makes it the film that is not an
    // account's. Run "r1" is there for the picture rows to point at.
    exec(*db.conn(), fmt::format(
                         "INSERT INTO settings (key, value) VALUES ('user_id', 'user-1');"
                         "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id, role) VALUES "
                         "('prj_a', 'A', 'a', '{0}', '{0}/context.md', 't0', 'user-1', 'owner'),"
                         "('prj_l', 'L', 'l', '{1}/l', '{1}/l/context.md', 't0', NULL, NULL);"
                         "INSERT INTO runs (id, project_id, model_id, prompt, settings_json, status, origin, created_at, "
                         "updated_at) VALUES ('r1', 'prj_a', 'm', '', '{{}}', 'done', 'user', 't0', 't0');",
                         film.string(), films.string()));
  });
  engine = blobs::Engine::make(db, hub, transport, store, token, rt);
}

MediaFixture::~MediaFixture() {
  // Downloads still running end with the run-time, before the server goes.
  engine.reset();
  rt.stop();
}

// The answer is the hash of the bytes even when as_hash lists the file under another one, as for a
// smaller size listed under its picture's hash.
std::string MediaFixture::serve(const std::string& bytes, const std::string& size, const std::string& mime,
                                std::optional<std::string> as_hash) {
  std::string blob = server->put_blob(bytes);
  server->add_media("prj_a", as_hash ? *as_hash : blob, size, blob, mime);
  return blob;
}

void MediaFixture::picture(const std::string& hash, int w, int h) const {
  // The counter is shared by the whole process, so ids and idx don't repeat when one test adds
  // several pictures.
  static std::atomic<int> n{0};
  const int id = ++n;
  quorvella_core::sync::as_origin(quorvella_core::sync::pull, [&] {
    exec(*db.conn(), fmt::format("INSERT INTO images (id, run_id, project_id, idx, w, h, hash, ext, in_uploads, "
                                 "created_at) VALUES ('img_{}', 'r1', 'prj_a', {}, {}, {}, '{}', 'png', 0, 't0')",
                                 id, id, w, h, hash));
  });
}

std::string MediaFixture::query(const std::string& sql) const { return rows(*db.read(), sql); }

std::vector<std::string> MediaFixture::ranges() const {
  std::vector<std::string> out;
  // A GET without a Range header shows as "-", so it still takes its place in the order.
  for (const auto& r : server->requests())
    if (r.path.starts_with("/o/")) out.push_back(r.header("range").value_or("-"));
  return out;
}

}  // namespace quorvella_test
