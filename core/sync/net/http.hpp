#pragma once
// The transport over the program's HTTP client: the server's base address (without trailing
// slashes), the protocol headers, a JSON body; the answer read as `Resp` or `Offline`. Shared by
// every caller and immutable once made.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/sync/net/transport.hpp"
#include "gen/http/client.hpp"

namespace quorvella_core::sync::net {

class Http final : public Transport {
 public:
  // `ca_file`: a CA trusted beside the system's (a local server's), empty for none.
  Http(boost::asio::any_io_executor ex, std::string base, std::string app_version, std::string ca_file = {});

  boost::asio::awaitable<Called> call(Req req) override;

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string app_version_;
  quorvella_gen::http::Origin origin_;  // taken out of the client's error texts
  quorvella_gen::http::Client client_;
};

}  // namespace quorvella_core::sync::net
