#pragma once
// The connection to fal made from the user's key: one HTTP client, the three base addresses of
// fal's interfaces, the key and the cache of reference pictures uploaded already. Copies share
// the HTTP client and the cache; each copy wipes its copy of the key when it goes.
//
// The key leaves the program only in the Authorization header, and only towards an address
// whose scheme, host and port are those of one of the three bases (`auth`).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "base/secret.hpp"
#include "gen/error/error.hpp"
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
