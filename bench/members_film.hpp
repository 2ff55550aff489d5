#pragma once
// A film of many members on the local API server in memory, for the people benchmarks: its owner
// signed in there and here, every member invited through the sharing service, each one's photo
// already on this computer (so a list reads photos from disk only).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "bench/seeded.hpp"
#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sharing/members.hpp"
#include "core/sharing/sharing.hpp"
#include "core/sync/net/http.hpp"
#include "core/sync/worker/engine.hpp"
#include "server/server.hpp"
#include "tests/support/await.hpp"

namespace quorvella_bench::members_film {

inline constexpr const char* owner = "00000000-0000-4000-8000-00000000ffff";
inline constexpr const char* film = "prj_big";

// The owner's session on the local server, signed once.
class OwnerToken final : public quorvella_core::sync::net::AccessToken {
 public:
  explicit OwnerToken(std::string token) : headers_{{"authorization", "Bearer " + std::move(token)}} {}
  boost::asio::awaitable<std::optional<quorvella_core::sync::net::Headers>> headers() override { co_return headers_; }
  boost::asio::awaitable<bool> refresh() override { co_return false; }

 private:
  quorvella_core::sync::net::Headers headers_;
};

// The local API server in memory; a failure to start ends the benchmark.
inline std::unique_ptr<quorvella_server::Server> started_server() {
  auto started = quorvella_server::Server::start();
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().c_str());
    std::exit(1);
  }
  return std::move(started).value();
}

// How many members a list answer holds (0 when it holds no list).
inline std::size_t members_in(const boost::json::value& answer) {
  const auto* list = answer.is_object() ? answer.as_object().if_contains("members") : nullptr;
  return list && list->is_array() ? list->as_array().size() : 0;
}

// The owner here (the setting and the film's row) and on the server (a session and the film);
// answers the owner's token.
inline std::string seat_owner(const quorvella_core::db::Db& db, quorvella_server::Server& server) {
  checked([&] { return db.conn()->execute("INSERT INTO settings (key, value) VALUES ('user_id', ?1)", owner); });
  checked([&] {
    return db.conn()->execute(
        "INSERT INTO projects (id, name, slug, dir, context_path, created_at, account_id) "
        "VALUES (?1, 'Big', 'big', '/x', '/x/c.md', 'x', ?2)",
        film, owner);
  });
  (void)server.session_for(owner, "owner@example.com", std::string("Olive Owner"));
  server.add_film(film, owner);
  return server.token_for(owner);
}

// The sync engine as the owner's, over the server's TLS.
inline std::shared_ptr<quorvella_core::sync::worker::Engine> engine_of(const quorvella_core::db::Db& db,
                                                                      quorvella_server::Server& server,
                                                                      quorvella_core::runtime::Runtime& rt,
                                                                      std::string token,
                                                                      const std::filesystem::path& films) {
  return quorvella_core::sync::worker::Engine::make(
      db, quorvella_core::hub::Hub(),
      std::make_shared<quorvella_core::sync::net::Http>(rt.executor(), server.base(), "0.4.5",
                                                        server.ca_file().string()),
      std::make_shared<OwnerToken>(std::move(token)), films, rt.blocking());
}

// `people` members invited by the owner, every other one an editor, each with a photo here.
// False (told on stderr) when an invitation isn't taken.
inline bool invite(quorvella_core::runtime::Runtime& rt, const quorvella_core::db::Db& db,
                   const quorvella_core::sharing::Context& context, quorvella_server::Server& server, int people) {
  namespace sharing = quorvella_core::sharing;
  for (int i = 0; i < people; ++i) {
    const std::string id = fmt::format("00000000-0000-4000-8000-{:012}", i);
    const std::string email = fmt::format("person{}@example.com", i);
    (void)server.session_for(id, email, fmt::format("Person {}", i));
    boost::json::object body{{"email", email}, {"role", i % 2 ? "editor" : "viewer"}};
    auto asked = quorvella_test::await(
        rt.executor(), sharing::ask(context, "POST", sharing::path(film, ""), boost::json::value(std::move(body))));
    if (!std::holds_alternative<boost::json::value>(asked)) {
      std::fprintf(stderr, "the invitation of %s wasn't taken\n", email.c_str());
      return false;
    }
    auto reader = db.read();
    const auto file = sharing::photo_in(*reader, id);
    if (!file) return false;
    std::filesystem::create_directories(file->parent_path());
    std::ofstream(*file, std::ios::binary) << "\x89PNG photo";
  }
  return true;
}

}  // namespace quorvella_bench::members_film
