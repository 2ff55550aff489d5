#pragma once
// The server's live sockets: the doorbell ("/v1/live": "hello", "pong", rings) and the film
// rooms ("/v1/live/film?p=": members, their tabs and cursors). Each open socket is a `Peer`
// whose writes go through its own queue on its strand, so the bus and the room can hand it
// messages from any thread. Only the server's own sources include this (it brings in Asio and
// Beast's HTTP messages).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include "server/server.hpp"

namespace quorvella_base::wire {
class Stream;
}

namespace quorvella_server {

// One open socket as the bus and the rooms see it.
struct Peer : std::enable_shared_from_this<Peer> {
  struct Out {
    std::string text;
    std::optional<std::uint16_t> close = std::nullopt;  // a close frame with this code
    bool drop = false;                                   // the connection ends without a close frame
  };

  Peer(boost::asio::any_io_executor ex) : strand(ex), wake(ex) {}

  // From any thread.
  void push(Out out);

  boost::asio::any_io_executor strand;
  std::string user;
  bool film = false;
  std::string project;  // film rooms
  std::string device;   // film rooms: "d"
  int colour = 0;
  // The member as the room last heard it: {u, d, name, colour, tab, c}; on the room's lock.
  boost::json::value member;

  // On the strand only.
  std::deque<Out> queue;
  boost::asio::steady_timer wake;
};

class Live {
 public:
  // Serves one upgrade request: a refusal as an HTTP answer, else the socket until it ends. The
  // WebSocket is generated once, over either transport, in live_socket.cpp, compiled alone: it is
  // the costliest code of the server to compile.
  boost::asio::awaitable<void> serve(quorvella_base::wire::Stream stream,
                                     boost::beast::http::request<boost::beast::http::string_body> request,
                                     Recorded recorded, std::variant<std::string, Knob> who);

  // To every doorbell socket (of one user, when `user` is set).
  void to_doorbells(const Peer::Out& out, const std::optional<std::string>& user = std::nullopt);
  // To every film room socket (of one film, when `project` is set; of one user, when `user` is).
  void to_rooms(const Peer::Out& out, const std::optional<std::string>& project = std::nullopt,
                const std::optional<std::string>& user = std::nullopt);
  // Who may open a film's room (user, film); unset: everyone signed in. Set before serving.
  void admit(std::function<bool(const std::string&, const std::string&)> rule) { admits_ = std::move(rule); }
  // The name a room shows for a user; unset: the user id. Set before serving.
  void name(std::function<std::string(const std::string&)> rule) { names_ = std::move(rule); }

  void withhold_pongs(bool on) { withhold_ = on; }
  std::size_t opened(bool film) const;
  bool wait_opened(bool film, std::size_t total, std::chrono::milliseconds limit) const;
  std::size_t open_now(bool film) const;
  std::size_t pings() const { return pings_; }
  std::vector<Heard> heard() const;

 private:
  struct Socket;  // the WebSocket, in live_socket.cpp
  boost::asio::awaitable<void> reader(Socket& socket, const std::shared_ptr<Peer>& peer);
  boost::asio::awaitable<void> writer(Socket& socket, const std::shared_ptr<Peer>& peer);

  void joined(const std::shared_ptr<Peer>& peer);
  void left(const std::shared_ptr<Peer>& peer);
  // A film member's message: relayed to the others of its room.
  void heard(const std::shared_ptr<Peer>& peer, const boost::json::value& message);
  std::string hello(const std::shared_ptr<Peer>& peer);

  mutable std::mutex mutex_;
  mutable std::condition_variable opened_cv_;
  std::vector<std::weak_ptr<Peer>> peers_;
  std::size_t doorbells_opened_ = 0;
  std::size_t rooms_opened_ = 0;
  std::uint64_t devices_ = 0;
  std::atomic<bool> withhold_{false};
  std::atomic<std::size_t> pings_{0};
  std::vector<Heard> heard_;  // on `mutex_`
  std::function<bool(const std::string&, const std::string&)> admits_;
  std::function<std::string(const std::string&)> names_;
};

}  // namespace quorvella_server
