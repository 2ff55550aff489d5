#pragma once
// The account's object storage, reached only through presigned addresses the API server hands
// out. One GET or PUT per call, never retried: retrying is the callers' business, and so is how
// many bytes one call carries (ranges of 8 MiB for downloads).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/errors.hpp"
#include "core/sync/net/transport.hpp"
#include "gen/http/client.hpp"

namespace quorvella_core::blobs::store {

using sync::net::Offline;

// An answer of any status, with its whole body.
struct Got {
  std::uint16_t status = 0;
  std::string body;
};

// An entity tag (absent when none usable came) and the status.
struct Put {
  std::optional<std::string> etag;
  std::uint16_t status = 0;
};

// Inclusive byte offsets.
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Shared by every task of the engine at once.
class Store {
 public:
  virtual ~Store() = default;
  virtual boost::asio::awaitable<quorvella_base::Outcome<Put, Offline>> put(std::string url,
                                                                           std::optional<std::string> content_type,
                                                                           std::string body) = 0;
  virtual boost::asio::awaitable<quorvella_base::Outcome<Got, Offline>> get(std::string url,
                                                                           std::optional<Range> range) = 0;
};

// Over the program's HTTP client, one client for every call so connections are reused. The
// client's words in an `Offline` never hold the address: a presigned address is a credential.
class HttpStore final : public Store {
 public:
  // 10 s to connect, 300 s for a whole request; `ca_file` as the client's (a local server's CA).
  static std::shared_ptr<HttpStore> make_default(boost::asio::any_io_executor ex, std::string ca_file = {});

  explicit HttpStore(quorvella_gen::http::Client client) : client_(std::move(client)) {}

  boost::asio::awaitable<quorvella_base::Outcome<Put, Offline>> put(std::string url,
                                                                   std::optional<std::string> content_type,
                                                                   std::string body) override;
  boost::asio::awaitable<quorvella_base::Outcome<Got, Offline>> get(std::string url,
                                                                   std::optional<Range> range) override;

 private:
  quorvella_gen::http::Client client_;
};

// The client's words without the address in any of the forms it may name it.
std::string without_address(std::string text, std::string_view url);

}  // namespace quorvella_core::blobs::store
