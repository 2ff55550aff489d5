// TLS under the WebSocket ("wss://"), through OpenSSL: the system's trust plus the extra CA, TLS 1.2
// to 1.3, the peer verified. The handshake is made here, on the TLS stream itself; the upgrade over
// it is socket_ws.cpp's.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/wire/stream.hpp"
#include "core/sync/live/socket_parts.hpp"

namespace quorvella_core::sync::live::parts {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

// A fresh client configuration.
quorvella_base::Outcome<std::shared_ptr<asio::ssl::context>, std::string> tls(const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return "the system's trust can't be read: " + ec.message();
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return "the CA file can't be read: " + ec.message();
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
    return std::string("TLS 1.2 to 1.3 can't be set");
  return ctx;
}

bool is_ip(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

asio::awaitable<Opened> open_tls(Strand strand, beast::tcp_stream stream, Opening o) {
  auto ctx = tls(o.settings.ca_file);
  if (!ctx) co_return net_refusal(ctx.error());
  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *ctx.value());
  const std::string& host = o.target.host;
  SSL* ssl = secure.native_handle();
  // The name or address is checked against the certificate; names are also sent as SNI.
  bool checked = is_ip(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                             : SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (!checked) co_return net_refusal("the server's name can't be checked: " + host);
  auto [hec] = co_await secure.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failed(hec, o.deadline);
  co_return co_await upgrade(strand, ctx.value(), quorvella_base::wire::tls(std::move(secure)), o);
}

}  // namespace quorvella_core::sync::live::parts
