// "project_members" of a film with 500 members through the page's dispatcher (the row, the
// awaited task, the façade, the sync engine's request, the photos, the answer's JSON text) against
// a bare HTTP client's GET of the same list and `json::write` of what it read, in turns in one
// run, against the local API server in memory. Every photo is here already, so the command reads
// them from disk only. Goal: at most 1.3 times.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "bench/bench_clock.hpp"
#include "bench/page_core.hpp"
#include "bench/scratch.hpp"
#include "bench/seeded.hpp"
#include "core/api/people.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/sharing.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/worker/engine.hpp"
#include "gen/http/client.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace {

namespace api = quorvella_core::api;
namespace asio = boost::asio;
namespace http = quorvella_gen::http;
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

std::size_t members_in(const std::string& text) {
  auto parsed = quorvella_base::json::parse_strict(text);
  if (!parsed || !parsed.value().is_object()) return 0;
  const auto* list = parsed.value().as_object().if_contains("members");
  return list && list->is_array() ? list->as_array().size() : 0;
}

}  // namespace

int main() {
  const qb::Scratch scratch("commands_people");
  auto started = quorvella_server::Server::start();
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().c_str());
    return 1;
  }
  auto server = std::move(started).value();
  const quorvella_core::db::Db db = qb::opened(scratch.path() / "quorvella.db");
  qb::PageCore page(db, scratch.path() / "films");
  qb::checked([&] { return db.conn()->execute("INSERT INTO settings (key, value) VALUES ('user_id', ?1)", owner); });
  qb::checked([&] {
    return db.conn()->execute(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
        "VALUES (?1, 'Big', 'big', '/x', '/x/c.md', 'x', ?2)",
        film, owner);
  });

  (void)server->session_for(owner, "owner@example.com", std::string("Olive Owner"));
  server->add_film(film, owner);
  const std::string token = server->token_for(owner);
  page.core->sync = quorvella_core::sync::worker::Engine::make(
      db, quorvella_core::hub::Hub(),
      std::make_shared<net::Http>(page.rt.executor(), server->base(), "0.4.5", server->ca_file().string()),
      std::make_shared<OwnerToken>(token), scratch.path() / "films", page.rt.blocking());
  page.core->ca_file = server->ca_file().string();
  const sharing::Context context = api::sharing_of(*page.core);

  // 500 members, each with a photo already on this computer.
  for (int i = 0; i < people; ++i) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    const std::string email = fmt::format("person{}@example.com", i);
    (void)server->session_for(id, email, fmt::format("Person {}", i));
    boost::json::object body{{"email", email}, {"role", i % 2 ? "editor" : "viewer"}};
    auto asked =
        done(page.rt, sharing::ask(context, "POST", sharing::path(film, ""), boost::json::value(std::move(body))));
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

  const boost::json::object args{{"projectId", film}};
  auto ours = [&] {
    auto [ok, text] = page.call("project_members", args);
    if (!ok || members_in(text) != people + 1) {
      std::fprintf(stderr, "the command's list: %s\n", ok ? "short" : text.c_str());
      std::exit(1);
    }
  };
  const http::Client client(page.rt.executor(), http::Options{.ca_file = server->ca_file().string()});
  const std::string url = server->base() + sharing::path(film, "");
  auto get = [&]() -> asio::awaitable<std::string> {
    http::Request request;
    request.url = url;
    // The same headers the sync engine's transport sends: the server refuses a request without them.
    request.header("x-quorvella-protocol", "1").header("x-quorvella-app", "0.4.5");
    request.header("authorization", "Bearer " + token);
    auto got = co_await client.send(std::move(request));
    if (!got || got.value().status != 200) co_return std::string();
    auto parsed = quorvella_base::json::parse_strict(got.value().body);
    co_return parsed ? quorvella_base::json::write(parsed.value()) : std::string();
  };
  auto reference = [&] {
    const std::string text = done(page.rt, get());
    if (members_in(text) != people + 1) {
      std::fprintf(stderr, "the bare GET's list is wrong\n");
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
  qb::figure("project_members of a 500-member film through the dispatcher", "a bare HTTP GET and json::write",
             {qb::median(times[0]), qb::peak_kib()}, {qb::median(times[1]), qb::peak_kib()});
  return 0;
}
