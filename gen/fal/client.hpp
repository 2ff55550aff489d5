#pragma once
// The connection to fal made from the user's key: one HTTP client, the three base addresses of
// fal's interfaces, the key and the cache of reference pictures uploaded already. Copies share
// the HTTP client and the cache; each copy wipes its copy of the key when it goes.
//
// The key leaves the program only in the Authorization header, and only towards an address
// whose scheme, host and port are those of one of the three bases (`auth`).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <boost/asio/any_io_executor.hpp>

#include "base/secret.hpp"
#include "gen/error/error.hpp"
#include "gen/fal/outcomes.hpp"
#include "gen/http/client.hpp"

namespace quorvella_gen::fal {

// Where fal's interfaces are and how long a request may take; `build` gives the shipped ones.
struct FalSettings {
  std::string queue_base;
  std::string rest_base;
  std::string api_base;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds timeout = std::chrono::seconds(60);

  static FalSettings build();
};

// Runs a job on a thread that may block on the disk (the caller's blocking pool).
using Blocking = std::function<void(std::function<void()> job)>;

// How long an uploaded reference picture may be used again.
inline constexpr std::chrono::seconds upload_life{21'600};

class FalClient {
 public:
  // Refuses a key with control characters (a line break would add headers). Contacts nobody.
  static Result<FalClient> make(boost::asio::any_io_executor ex, std::string key,
                                FalSettings settings = FalSettings::build());

  // The request with "Authorization: Key …"; fails unsent when its address is not one of the
  // bases' (scheme, host and port), naming the host.
  Result<http::Request> auth(http::Request request) const;

  const http::Client& web() const { return web_; }
  // A path under a base, the base's trailing "/" removed first.
  std::string queue_url(std::string_view path) const { return join(queue_base_, path); }
  std::string rest_url(std::string_view path) const { return join(rest_base_, path); }
  std::string api_url(std::string_view path) const { return join(api_base_, path); }

  // The fal address of an upload of bytes with this BLAKE3 hex, while it is younger than
  // `upload_life` at `now`.
  std::optional<std::string> cached_upload(std::string_view hash, std::chrono::system_clock::time_point now) const;
  void remember_upload(std::string hash, std::string url, std::chrono::system_clock::time_point at) const;

  // ---- requests to fal; every one keyed but the upload's PUT and the downloads ----

  // POST of the body to the queue under `endpoint`, asking fal to drop it when the model has not
  // started within `start_timeout`. Never fails: every ending is one of the outcomes.
  boost::asio::awaitable<Submitted> submit_with(std::string endpoint, boost::json::value body,
                                                std::chrono::seconds start_timeout) const;
  // The bytes in fal storage, under `file_name`: its address. A picture sent within
  // `upload_life` is not sent again.
  boost::asio::awaitable<Result<std::string>> upload(std::vector<std::byte> bytes, std::string file_name,
                                                     std::string content_type) const;
  // What the status address says of the request.
  boost::asio::awaitable<Status> status(std::string status_url) const;
  // What the response address gives.
  boost::asio::awaitable<Outcome> result(std::string response_url) const;
  // A picture, at most `limit` bytes (a "data:" address is decoded here, no request made).
  boost::asio::awaitable<Result<std::vector<std::byte>>> download_capped(std::string url, std::uint64_t limit) const;
  // A video streamed into the open file `fd`, hashed on the way, at most `limit` bytes. The writes
  // run as jobs of `blocking`, one at a time, while the transfer waits when they fall behind;
  // every one has ended when this answers.
  boost::asio::awaitable<Result<Downloaded>> download_to(std::string url, int fd, std::uint64_t limit,
                                                         Blocking blocking) const;
  // The one request of the history between `start` and `end` whose input equals `sent`, skipping
  // the ids of other runs. `video`: a match with a "video" "url" counts as made. An unclear
  // history (ambiguous, near, incomplete, refused) is a failure.
  boost::asio::awaitable<Result<InHistory>> find_request(std::string endpoint, std::string start, std::string end,
                                                         std::vector<std::string> known, boost::json::value sent,
                                                         bool video) const;

 private:
  struct Upload {
    std::string url;
    std::chrono::system_clock::time_point at;
  };
  struct UploadCache {
    std::mutex mutex;
    std::map<std::string, Upload, std::less<>> entries;
  };

  FalClient(http::Client web, FalSettings s, quorvella_base::Secret key);
  static std::string join(std::string_view base, std::string_view path);

  http::Client web_;
  std::string queue_base_;
  std::string rest_base_;
  std::string api_base_;
  quorvella_base::Secret fal_key_;
  std::shared_ptr<UploadCache> upload_cache_;
};

}  // namespace quorvella_gen::fal
