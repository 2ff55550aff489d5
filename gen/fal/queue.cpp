// Submitting to fal's queue and asking after a request: the status and the result.

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "gen/fal/answers.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_gen::fal {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

namespace {

// Visible ASCII and tabs only: anything else is no readable Retry-After.
bool readable_header(std::string_view v) {
  // Taken as unsigned, bytes from 0x80 up fail the upper bound instead of comparing as negative
  // numbers.
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// A missing member and one that is no string, such as null, both give nullopt, so callers have one
// case to handle.
std::optional<std::string> text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Clamped first, because a bare cast would wrap: 65936 would turn into 400 and pass for a refusal.
std::uint16_t code(int status) { return static_cast<std::uint16_t>(std::clamp(status, 0, 65535)); }

// The passing or final failure of a status or result answer outside 200 to 299.
template <class Polled>
Polled judged(std::string_view what, const http::Response& r) {
  auto e = poll_http_error(what, code(r.status), r.body);
  if (auto* p = std::get_if<Passing>(&e)) return polled::Transient{std::move(p->text)};
  return polled::Definitive{std::move(std::get<Final>(e).text)};
}

// A keyed GET of a status or result address: the body to read, or the answer that already ends
// the question (no key, no connection, gone, the start deadline, a failure status).
template <class Polled, class Missing>
asio::awaitable<std::variant<Polled, std::string>> keyed_get(const FalClient& fal, std::string url,
                                                             std::string_view what) {
  http::Request get;
  get.url = std::move(url);
  auto keyed = fal.auth(std::move(get));
  // Without a key nothing is sent, and this counts as final, while a failed send just below is
  // worth another try.
  if (!keyed) co_return Polled{polled::Definitive{keyed.error().to_string()}};
  auto sent = co_await fal.web().send(std::move(keyed.value()));
  if (!sent) co_return Polled{polled::Transient{sent.error().to_string()}};
  http::Response& r = sent.value();
  // Comes before the general failure check, which would otherwise judge a 404 by its text.
  // `Missing` lets each caller name the case: `Gone` for a status, `Expired` for a result.
  if (r.status == 404 || r.status == 410) co_return Polled{Missing{}};
  if (start_deadline_passed(code(r.status), r.headers)) co_return Polled{polled::StartDeadlinePassed{}};
  if (!r.success()) co_return judged<Polled>(what, r);
  co_return std::move(r.body);
}

}  // namespace

asio::awaitable<Submitted> FalClient::submit_with(std::string endpoint, boost::json::value body,
                                                  std::chrono::seconds start_timeout) const {
  http::Request post;
  post.method = "POST";
  post.url = queue_url("/" + endpoint);
  post.header("Content-Type", "application/json");
  // The header never asks for less than one second: a time-out of 0 or below is sent as 1.
  post.header("X-Fal-Request-Start-Timeout", std::to_string(std::max<std::int64_t>(1, start_timeout.count())));
  post.body = json::write(body);
  auto keyed = auth(std::move(post));
  // Reported like a lost connection because the request never left, so fal can't hold a copy of
  // it.
  if (!keyed) co_return submitted::NoConnection{keyed.error().to_string()};
  auto sent = co_await web_.send(std::move(keyed.value()));
  if (!sent) {
    std::string text = sent.error().to_string();
    // The split decides what the runner may assume. A failed connect or name lookup means fal
    // never saw the request; a connection that broke after sending leaves that open, hence
    // `Failed`.
    if (http::no_connection(sent.error())) co_return submitted::NoConnection{std::move(text)};
    co_return submitted::Failed{std::move(text)};
  }
  const http::Response& r = sent.value();
  // Has to precede the 4xx range below, or a rate limit would come out as `Refused`. A missing or
  // unreadable Retry-After still gives `RateLimited`, with an empty wait.
  if (r.status == 429) {
    std::optional<std::chrono::nanoseconds> wait;
    if (auto v = r.header("retry-after"); v && readable_header(*v)) wait = retry_after(*v);
    co_return submitted::RateLimited{wait};
  }
  // Checked ahead of both ranges, so a passed start deadline isn't reported as an ordinary failure
  // or refusal.
  if (start_deadline_passed(code(r.status), r.headers)) co_return submitted::StartDeadlinePassed{};
  if (r.status >= 500 && r.status <= 599)
    co_return submitted::Failed{fmt::format("fal returned {}", http::status_text(r.status))};
  if (r.status >= 400 && r.status <= 499) co_return submitted::Refused{describe_rejection(code(r.status), r.body)};
  auto parsed = json::parse_strict(r.body);
  if (!parsed) co_return submitted::Failed{fmt::format("unreadable submit response: {}", parsed.error().to_string())};
  const boost::json::value& v = parsed.value();
  if (v.is_object()) {
    const auto& o = v.get_object();
    auto id = text_member(o, "request_id");
    auto status = text_member(o, "status_url");
    auto response = text_member(o, "response_url");
    auto cancel = text_member(o, "cancel_url");
    if (id && status && response && cancel) {
      co_return submitted::Accepted{
          Handle{std::move(*id), std::move(*status), std::move(*response), std::move(*cancel)}};
    }
  }
  // An answer lacking even one of the four strings ends here. It is `Failed`, not `Refused`, since
  // fal may have queued the request all the same.
  co_return submitted::Failed{fmt::format("submit response missing fields: {}", truncate(json::write(v), 300))};
}

asio::awaitable<Status> FalClient::status(std::string status_url) const {
  auto got = co_await keyed_get<Status, polled::Gone>(*this, std::move(status_url), "status");
  // A `Status` in the variant means the GET already settled the question; otherwise it holds the
  // body text.
  if (auto* ended = std::get_if<Status>(&got)) co_return std::move(*ended);
  auto parsed = json::parse_strict(std::get<std::string>(got));
  if (!parsed) co_return polled::Transient{fmt::format("unreadable fal status: {}", parsed.error().to_string())};
  std::optional<std::string> state;
  std::optional<std::string> error;
  // JSON that is no object leaves both empty and falls through to the last return, as an
  // unexpected status quoted as an empty string.
  if (const auto* o = parsed.value().if_object()) {
    state = text_member(*o, "status");
    error = text_member(*o, "error");
  }
  if (state == "IN_QUEUE") co_return polled::Queued{};
  if (state == "IN_PROGRESS") co_return polled::Running{};
  // COMPLETED alone doesn't mean success: with an `error` text the run has failed, and the next
  // branch words that failure. An `error` of null counts as none.
  if (state == "COMPLETED" && !error) co_return polled::Completed{};
  if (state == "COMPLETED") {
    if (is_safety_block(*error)) co_return polled::Definitive{std::string(content_policy)};
    co_return polled::Definitive{fmt::format("fal could not generate this run: {}", *error)};
  }
  std::string quoted;
  json::write_string(quoted, state.value_or(""));
  // An unknown state is final, so a poller doesn't go on asking about a word it can't interpret.
  co_return polled::Definitive{fmt::format("fal could not generate this run: unexpected fal status {}", quoted)};
}

asio::awaitable<Outcome> FalClient::result(std::string response_url) const {
  auto got = co_await keyed_get<Outcome, polled::Expired>(*this, std::move(response_url), "result");
  if (auto* ended = std::get_if<Outcome>(&got)) co_return std::move(*ended);
  auto parsed = json::parse_strict(std::get<std::string>(got));
  if (!parsed) co_return polled::Transient{fmt::format("unreadable fal result: {}", parsed.error().to_string())};
  // Any JSON that parses is handed on whole; its shape is not checked here.
  co_return polled::Made{std::move(parsed.value())};
}

}  // namespace quorvella_gen::fal
