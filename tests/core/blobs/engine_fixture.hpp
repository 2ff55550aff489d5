#pragma once
// The cloud media engine against the local server over TLS: the signed-in "user-1" owns the
// account film "prj_a" whose folder is "films/a" of a temporary folder, with one picture row.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/blobs/engine/engine.hpp"
#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sync/net/http.hpp"
#include "server/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvella_test {

// The signed-in person's token, its refresh scripted.
class TestToken final : public quorvella_core::sync::net::AccessToken {
 public:
  explicit TestToken(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<quorvella_core::sync::net::Headers>> headers() override;
  boost::asio::awaitable<bool> refresh() override;

  std::atomic<bool> refreshes{true};
  std::atomic<int> refreshed{0};
  std::atomic<bool> signed_in{true};

 private:
  std::string token_;
};

struct MediaFixture {
  MediaFixture();
  ~MediaFixture();

  // Puts the bytes in the server's store as the film's (hash, size) file; answers the hash.
  std::string serve(const std::string& bytes, const std::string& size = "o", const std::string& mime = "image/png",
                    std::optional<std::string> as_hash = {});
  // A picture row of the film whose file is "images/{hash}.png".
  void picture(const std::string& hash, int w = 40, int h = 20) const;
  std::string query(const std::string& sql) const;
  // GETs of the object store, their Range headers in order.
  std::vector<std::string> ranges() const;

  TempDir dir;
  std::filesystem::path films;
  std::filesystem::path film;
  quorvella_core::db::Db db;
  std::unique_ptr<quorvella_server::Server> server;
  quorvella_core::runtime::Runtime rt{2};
  quorvella_core::hub::Hub hub;
  std::shared_ptr<TestToken> token;
  std::shared_ptr<quorvella_core::sync::net::Http> transport;
  std::shared_ptr<quorvella_core::blobs::Engine> engine;
};

// Random bytes of that length.
std::string noise(std::size_t n, unsigned seed = 7);

}  // namespace quorvella_test
