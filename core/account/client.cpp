// The account service's requests: only `x-app-version` and, when given, a bearer token; none of
// the transport's protocol headers.

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "core/account/account.hpp"

namespace quorvella_core::account {

namespace asio = boost::asio;
namespace http = quorvella_gen::http;

namespace {

// Applies to the probe alone; `post` sets no timeout of its own on its request.
constexpr auto probe_limit = std::chrono::seconds(5);

}  // namespace

asio::awaitable<std::optional<ServiceResponse>> Account::post(std::string path, boost::json::value body,
                                                              std::optional<std::string> token) {
  http::Request request;
  request.method = "POST";
  request.url = config_.base + path;
  request.header("x-app-version", config_.app_version);
  request.header("content-type", "application/json");
  request.body = quorvella_base::json::write(body);
  if (token) request.header("authorization", "Bearer " + *token);
  // An answer whose body breaks off still counts, with a null body.
  auto head = std::make_shared<int>(0);
  // Notes the status as soon as the headers arrive, since a send that fails later returns only an
  // error. The callback is moved away with the request, so it shares the number instead of
  // pointing into this coroutine.
  request.head = [head](int status, const http::Headers&) {
    *head = status;
    return true;
  };
  auto got = co_await http_.send(std::move(request));
  // Zero means no headers came, so there was no answer at all. With a 401 whose body breaks off,
  // the caller gets {401, null}, which `sorted` still counts as refused and not as unavailable.
  if (!got && *head != 0) co_return ServiceResponse{static_cast<std::uint16_t>(*head), nullptr};
  if (!got) {
    spdlog::info("the account service didn't answer: {}", got.error().to_string());
    co_return std::nullopt;
  }
  ServiceResponse a;
  a.status = static_cast<std::uint16_t>(got.value().status);
  auto parsed = quorvella_base::json::parse_strict(got.value().body);
  // An empty or non-JSON body leaves `body` null, and the status is still returned.
  if (parsed) a.body = std::move(parsed).value();
  co_return a;
}

asio::awaitable<Call> Account::call(std::string path, boost::json::value body, std::optional<std::string> token) {
  co_return sorted(co_await post(std::move(path), std::move(body), std::move(token)));
}

asio::awaitable<bool> Account::probe() {
  http::Request request;
  request.url = config_.base + "/v1/version";
  request.timeout = probe_limit;
  auto got = co_await http_.send(std::move(request));
  // An answer with an error status counts as offline, just like no answer. The result goes through
  // `set`, so a probe that changes nothing in the view doesn't call the page.
  const bool up = got && got.value().success();
  set([up](State& s) { s.online = up; });
  co_return up;
}

}  // namespace quorvella_core::account
