// A film's members list of 500 people through the façade (`api::project_members`: the core's
// copy, the services' context, the answer's wording) against the same `sharing::members` call
// alone, in turns in one run, over the sync engine's request to the local API server in memory.
// The photos are here already, so both sides read them from disk only. Goal: at most 1.1 times.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_clock.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/people.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/sharing.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/worker/engine.hpp"
#include "core/variants/pool.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace api = quorvella_core::api;
namespace asio = boost::asio;
namespace net = quorvella_core::sync::net;
namespace qb = quorvella_bench;
namespace sharing = quorvella_core::sharing;

constexpr int people = 500;
constexpr int runs = 31;
constexpr const char* owner = "00000000-0000-4000-8000-00000000ffff";
constexpr const char* film = "prj_big";

// The owner's session on the local server, signed once.
class OwnerToken final : public net::AccessToken {
 public:
  explicit OwnerToken(std::string token) : headers_{{"authorization", "Bearer " + std::move(token)}} {}
  asio::awaitable<std::optional<net::Headers>> headers() override { co_return headers_; }
  asio::awaitable<bool> refresh() override { co_return false; }

 private:
  net::Headers headers_;
};

template <class T>
T done(quorvella_core::runtime::Runtime& rt, asio::awaitable<T> task) {
  return quorvella_test::await(rt.executor(), std::move(task));
}

std::size_t members_in(const boost::json::value& answer) {
  const auto* list = answer.is_object() ? answer.as_object().if_contains("members") : nullptr;
  return list && list->is_array() ? list->as_array().size() : 0;
}

}  // namespace

int main() {
  const qb::Scratch scratch("facade_people");
  auto started = quorvella_server::Server::start();
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().c_str());
    return 1;
  }
  auto server = std::move(started).value();
  const quorvella_core::db::Db db = qb::opened(scratch.path() / "quorvella.db");
  quorvella_core::runtime::Runtime rt(4);
  qb::checked([&] { return db.conn()->execute("INSERT INTO settings (key, value) VALUES ('user_id', ?1)", owner); });
  qb::checked([&] {
    return db.conn()->execute(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
        "VALUES (?1, 'Big', 'big', '/x', '/x/c.md', 'x', ?2)",
        film, owner);
  });

  (void)server->session_for(owner, "owner@example.com", std::string("Olive Owner"));
  server->add_film(film, owner);
  auto engine = quorvella_core::sync::worker::Engine::make(
      db, quorvella_core::hub::Hub(),
      std::make_shared<net::Http>(rt.executor(), server->base(), "0.4.5", server->ca_file().string()),
      std::make_shared<OwnerToken>(server->token_for(owner)), scratch.path() / "films", rt.blocking());
  api::Core core{db,      quorvella_core::hub::Hub(), quorvella_core::runs::Runner(db, {}, rt.executor(), rt.blocking()),
                 nullptr, scratch.path() / "films",  quorvella_core::variants::start(db, 0),
                 false,   engine,                    nullptr,
                 &rt};
  core.ca_file = server->ca_file().string();
  const sharing::Context context = api::sharing_of(core);

  // 500 members, each with a photo already on this computer.
  for (int i = 0; i < people; ++i) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    const std::string email = fmt::format("person{}@example.com", i);
    (void)server->session_for(id, email, fmt::format("Person {}", i));
    boost::json::object body{{"email", email}, {"role", i % 2 ? "editor" : "viewer"}};
    auto asked = done(rt, sharing::ask(context, "POST", sharing::path(film, ""), boost::json::value(std::move(body))));
    if (!std::holds_alternative<boost::json::value>(asked)) {
      std::fprintf(stderr, "the invitation of %s wasn't taken\n", email.c_str());
      return 1;
    }
    auto reader = db.read();
    const auto file = sharing::photo_in(*reader, id);
    if (!file) return 1;
    std::filesystem::create_directories(file->parent_path());
    std::ofstream(*file, std::ios::binary) << "\x89PNG photo";
  }

  auto ours = [&] {
    auto got = done(rt, api::project_members(core, film));
    if (!got || members_in(got.value()) != people + 1) {
      std::fprintf(stderr, "the façade's list: %s\n", got ? "short" : got.error().text.c_str());
      std::exit(1);
    }
  };
  auto reference = [&] {
    auto got = done(rt, sharing::members(context, film));
    if (!got || members_in(got.value()) != people + 1) {
      std::fprintf(stderr, "the service's list is wrong\n");
      std::exit(1);
    }
  };
  // The first of each fetches the photos' freshness marks and warms the connections.
  ours();
  reference();
  std::vector<double> times[2];
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      const auto t = std::chrono::steady_clock::now();
      side == 0 ? ours() : reference();
      times[side].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
  }
  qb::figure("api::project_members of a 500-member film", "sharing::members alone",
             {qb::median(times[0]), qb::peak_kib()}, {qb::median(times[1]), qb::peak_kib()});
  return 0;
}
