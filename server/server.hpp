#pragma once
// The local API server: a peer of the program that speaks the API server's protocol on one
// 127.0.0.1 port, HTTP and WebSocket, plain or TLS (told apart by the first bytes a client sends).
// Its CA and certificate (for 127.0.0.1 and localhost) are made at first start and kept.
//
// In memory (no folder) it is the tests' fake: port 0, every answer scriptable per route
// (`script`), every request recorded (`requests`). With a folder it keeps users, sessions, rows,
// blobs and claims in its SQLite file and "blobs/" there, and holds the folder's lock while it
// runs, so one server serves a folder. It logs methods, paths and statuses, never a body, query or header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.hpp"

namespace quorvella_server {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// One scripted answer of a route, in place of the route's own.
struct Knob {
  enum class Reset { none, before_reading, after_reading };

  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";  // empty: no content type at all
  std::chrono::milliseconds delay{0};              // before the answer
  bool hold = false;                               // never answers; the connection stays open
  std::size_t short_by = 0;  // the length claims this many bytes more, then the connection ends
  Reset reset = Reset::none;  // the connection is reset before or after the request's body is read

  static Knob json(int status, std::string body);
  static Knob text(int status, std::string body, std::string type = "text/plain");
  static Knob empty(int status);  // no body and no content type
  Knob& header(std::string name, std::string value);
  Knob& retry_after(std::string value) { return header("Retry-After", std::move(value)); }
};

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // without the "?"
  Headers headers;    // names lower-cased
  std::string body;
  bool tls = false;
  std::optional<std::string> header(std::string_view name) const;
};

// A text a film room socket sent ("ping" left out), as it arrived.
struct Heard {
  std::string project;
  std::string user;
  std::string device;  // the "d" the room gave the socket
  std::string text;
  std::chrono::steady_clock::time_point at;
};

struct Options {
  std::uint16_t port = 0;
  // Set: the server's own folder (CA, keys, "server.db", "blobs/", the lock). None: in memory,
  // with its CA in a temporary folder removed when the server stops.
  std::optional<std::filesystem::path> folder;
  Clock clock;  // the tokens' clock; none: the system clock
  std::size_t threads = 2;
  std::chrono::seconds token_life{3600};
  // Whether an e-mail address the server doesn't know becomes a user at its first sign-in;
  // none: with a folder yes (a server run for a person), in memory no.
  std::optional<bool> sign_up;
  // Whether requests() keeps the bodies it was sent; none: in memory yes, with a folder no (a
  // person's server runs for days and takes uploads of gigabytes).
  std::optional<bool> request_bodies;
  // The one OAuth client its authorization page serves.
  std::string client_id = "quorvella-local";
};

// How the object store treats the addresses handed out for one film file.
struct AddressKnobs {
  std::chrono::seconds expiry{900};  // from the server's clock; negative: already expired
  bool once = false;                 // an address answers one GET, then 403
  int refuse = 0;                    // the next n GETs of the file answer 403
  bool not_found = false;            // GETs answer 404
  std::optional<std::string> blob;   // the "blob" view-urls names, in place of the true one
  std::chrono::milliseconds slow{0};  // before each answer
  bool drop = false;                 // each body ends early, the connection closed
  bool whole = false;                // ranges ignored: 200 with the whole blob
  bool silent = false;               // no answer at all
};

// One result of a press the generation service made: a picture or a video.
struct GenResult {
  std::string bytes;
  std::string mime;  // "image/png", "video/mp4", …
};

// The people who reach a film through its workspace, as the film's members answer shows them.
class Relay;
class Blobs;

struct Workspace {
  std::string name;
  std::vector<std::string> faces;  // user ids
};

// The folder `quorvella-server` keeps its state in: $XDG_DATA_HOME/quorvella-server, or
// ~/.local/share/quorvella-server.
std::filesystem::path default_folder();

class Server {
 public:
  // A failure (the port, the folder, its lock, a damaged CA) is its text.
  static quorvella_base::Outcome<std::unique_ptr<Server>, std::string> start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  std::string base() const;        // "https://127.0.0.1:{port}"
  std::string plain_base() const;  // "http://127.0.0.1:{port}"
  std::filesystem::path ca_file() const;  // the CA's certificate, PEM

  // A signed access token of `user`, valid for the token life from the clock's now; the user is
  // kept from then on.
  std::string token_for(std::string_view user);
  // Whether the server knows that user.
  bool has_user(std::string_view user) const;

  // The account service ("/v1/version", "/v1/auth/refresh", "/v1/auth/signout", the pictures):
  // a new session of `user`, answered by its first refresh token; the user's picture address;
  // the sessions not ended.
  std::string session_for(std::string_view user, std::string_view email, std::optional<std::string> name = {});
  std::string picture_url(std::string_view user) const;
  std::size_t live_sessions() const;

  // The sign-ins ("/v1/auth/password", "/authorize", "/v1/auth/google"): the page's address
  // (plain, on the same port), new addresses made users or refused, the page's code length (0:
  // the usual), and a user made ahead.
  std::string authorize_url() const;  // "http://127.0.0.1:{port}/authorize"
  void allow_sign_up(bool on);
  void code_length(std::size_t n);
  bool add_user(const std::string& email, const std::string& password, std::optional<std::string> name = {});

  // Answers for `method` `path` (no query), one per request in order; the last repeats. They
  // stand in front of every check, as a proxy would. An empty list takes the route back.
  void script(const std::string& method, const std::string& path, std::vector<Knob> knobs);
  // Every API route answers 426 (this program is too old) while set.
  void require_update(bool on);

  // The routing service (GET /v1/routing, POST /v1/routing/mine and /v1/routing/studio, see
  // server/routing.hpp): the routes its table lists, a JSON array; none at start.
  void routing_routes(std::string routes);
  // Who may change the studio's policy: these accounts; none named: the first account the
  // server met.
  void studio_owners(std::vector<std::string> users);

  // The sync relay (server/sync.hpp) and its knobs.
  Relay& sync();

  // A film of `owner` (with the workspace it sits in), as the sync routes will make them; its
  // members, people and room follow server/members.hpp.
  void add_film(const std::string& project, const std::string& owner, std::optional<Workspace> workspace = {});
  // A member of such a film (nothing for a film it doesn't hold or one of its people).
  void add_member(const std::string& project, const std::string& user, const std::string& role);

  // The workspaces (server/workspaces.hpp): the user's, as a JSON array the way the account
  // pull lists them; whether new ones may be made (yes at start; no: "not_allowed").
  std::string workspaces_of(const std::string& user);
  void allow_workspaces(bool on);
  bool workspaces_allowed() const;

  // The films' media (server/blobs.hpp): bytes kept once, answering their BLAKE3 hash; a film's
  // file by (hash, size) (an original's size is "o") or by rel; the knobs of its addresses
  // (`item` is "hash|size" or "rel:" and the path).
  std::string put_blob(std::string_view bytes);
  void add_media(const std::string& project, const std::string& hash, const std::string& size, const std::string& blob,
                 std::string mime = "application/octet-stream");
  void add_media_file(const std::string& project, const std::string& rel, const std::string& blob,
                      std::string mime = "application/octet-stream");
  void address_knobs(const std::string& project, const std::string& item, AddressKnobs knobs);
  // GETs the object store answered.
  std::size_t blob_gets() const;
  // The films' media and their saves, with their knobs.
  Blobs& blobs();

  // Every request in memory; with a folder the newest 10,000, without their bodies.
  std::vector<Recorded> requests() const;
  std::size_t count(std::string_view method, std::string_view path_prefix) const;

  // The generation service (server/generations.hpp). A press (POST /v1/generations) on a film
  // the server holds, by one of its writers (else 403 "not_member" / "view_only"), is taken with
  // 202 and made a moment later: its runs go "running" and then "done" with their pictures or
  // video in the film's history, under the ids derived from the intent, their files in the
  // film's media as originals. A press on a film the server doesn't hold is taken and stays
  // running. GET /v1/generations/{intent} answers {"status"} for a known press, with "results"
  // once done, else 404; a cancel ({"run_id"}, or none for the whole press) of a known press 200
  // {"cancelled"}, else 404: a job not yet made then makes nothing and its run ends "cancelled";
  // an abandon of an unknown press {"abandoned": true} and that intent is refused from then on
  // (409 "abandoned"), of a known one {"abandoned": false}. Any of them can be scripted per
  // intent, which stands in front of the service: a scripted press is known but nothing is made.
  // `finish` keeps results for a press as if made (scripted presses' only way to be done): from
  // then on its GET answers {"status": "done", "results": [{"hash", "url", "blob", "bytes",
  // "mime"}]}, each url a fresh presigned GET of the object store, for the film's people only.
  // `finish` answers the hashes, none when the press or its film isn't known.
  enum class Call { press, ask, cancel, abandon };
  std::optional<std::vector<std::string>> finish(const std::string& intent, const std::vector<GenResult>& results);
  void script(Call call, const std::string& intent, std::vector<Knob> knobs);
  void script_all(Call call, std::vector<Knob> knobs);
  void know(const std::string& intent);
  // Knobs of the service's own work, for one intent or, with "", every press: its jobs wait
  // "running" until released; its jobs fail ("failed", with the message as the run's error);
  // the price the service asks (none: whatever the press expects), a press expecting another
  // answered 409 "price_changed" with "price_usd".
  void hold(const std::string& intent, bool on);
  void fail(const std::string& intent, std::optional<std::string> message);
  void price(std::optional<double> usd);
  // The state of a press the service makes ("running", "done", "failed", "cancelled"), after
  // waiting up to `wait` for it to leave "running"; none for a press it doesn't make.
  std::optional<std::string> press_state(const std::string& intent, std::chrono::milliseconds wait = {});

  // The doorbells ("/v1/live"): rings, any text, closes with a code, an end without a close
  // frame; every open socket gets them (a user's only, for `ring_user`).
  void ring_head(const std::string& project, std::int64_t head);
  void ring_user(const std::string& user, std::int64_t head);
  void ring_people(const std::string& project);
  void doorbell_text(std::string text);
  void doorbell_close(std::uint16_t code);
  void doorbell_drop();
  // The film rooms ("/v1/live/film?p="): every socket of the film closes with the code.
  void room_close(const std::string& project, std::uint16_t code);
  // "ping" goes unanswered while set, on both kinds of socket.
  void withhold_pongs(bool on);
  std::size_t pings() const;
  // Sockets opened so far, of either kind; waits until `total` have (false after `limit`).
  std::size_t doorbells_opened() const;
  bool wait_doorbells(std::size_t total, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::size_t rooms_opened() const;
  // Film room sockets open at this moment.
  std::size_t rooms_open() const;
  std::vector<Heard> room_heard() const;
  bool wait_rooms(std::size_t total, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvella_server
