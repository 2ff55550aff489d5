#pragma once
// The program's HTTP client: libcurl's multi interface driven by an Asio executor, so a request
// is awaited without holding a thread while it waits. Copies share one connection pool.
//
// Only http and https addresses are fetched, redirects are never followed (a 3xx comes back as
// an answer), and header values with control characters are refused before anything is sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gen/error/error.hpp"

namespace quorvella_gen::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Takes the body of an answer piece by piece. It runs on the client's own strand, so it must be
// quick (hash, append, hand over); returning false ends the transfer with an error.
using Sink = std::function<bool(std::string_view)>;
// What a paced sink did with a piece: took it, refused it (the transfer ends with an error), or
// left it for `later`: the transfer then reads nothing more (the peer is held back by TCP) until
// the `Resume` the sink was handed is called, from any thread; the same piece comes again.
enum class Take { taken, later, refused };
using Resume = std::function<void()>;
// A sink for a body handed on to slower work (a file, on other threads): it runs on the client's
// strand like `Sink`, and answers `later` while that work has no room for the piece.
using PacedSink = std::function<Take(std::string_view piece, const Resume& resume)>;
// Sees the status and headers of the final answer before any of its body, on the same strand;
// returning false ends the transfer with an error before the body is read.
using Head = std::function<bool(int status, const Headers& headers)>;

// Ends a request in flight, from any thread: its `send` answers the error `cancelled` names.
// Copies share one switch; firing it before the request starts ends it at its start.
class Cancel {
 public:
  Cancel();
  void operator()() const;
  bool fired() const;

  struct State;

 private:
  friend class Client;
  std::shared_ptr<State> s_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as it is; a PUT or POST with an empty body sends none
  std::optional<std::chrono::milliseconds> connect_timeout;  // else the client's
  std::optional<std::chrono::milliseconds> timeout;          // the whole request; else the client's
  Sink sink;  // set: the body goes here and `Response::body` stays empty
  PacedSink paced;  // in place of `sink`
  Head head;
  std::optional<Cancel> cancel;
  // Set: the transfer fails when no byte of the answer (head or body) has come for this long,
  // counted from the start; a paced sink's pause doesn't count as silence.
  std::optional<std::chrono::milliseconds> idle;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;

  // The first header of that name (any case).
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// Scheme, host and port of an address, the port filled in from the scheme when it is left out.
struct Origin {
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};
Result<Origin> origin_of(std::string_view url);

// Whether a failure of `send` never reached the peer (refused, unresolved, or timed out before
// anything was sent), so repeating the request cannot make the peer act twice.
bool no_connection(const quorvella_base::HttpError& e);
bool no_connection(const Error& e);
// Whether `send` failed because the request's `Cancel` fired, or because its `idle` limit passed.
bool cancelled(const Error& e);
bool went_idle(const Error& e);

// The reason phrase of a status from our own table ("Too Many Requests"); empty when unknown.
std::string_view reason(int status);
// The status and its reason phrase ("503 Service Unavailable"); the number alone when unknown.
std::string status_text(int status);

struct Options {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  // The most of an answer's body kept in `Response::body` (a request without a sink); past it
  // the transfer fails with "http: answer too large".
  std::size_t answer_limit = std::size_t{64} << 20;
  // A PEM file of certificates trusted beside the system's own (a local server's CA); it never
  // replaces them, and verification is never off.
  std::string ca_file;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor ex, Options options = {});

  // Any status is an answer; a failure is an `HttpError` with status 0. The awaiting coroutine resumes on its own executor.
  boost::asio::awaitable<Result<Response>> send(Request request) const;

  const Options& options() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvella_gen::http
