// Looking a request up in fal's history of an endpoint, by the exact input a run sent.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/json.hpp"
#include "gen/fal/client.hpp"

namespace quorvella_gen::fal {

namespace asio = boost::asio;
namespace json = quorvella_base::json;

namespace {

// Pages through the requests fal kept for one endpoint between two times and decides which of
// them, if any, was made with exactly the input `sent`. Each page is fetched with the key, parsed
// strictly and sorted item by item: ids in `known` are skipped, equal inputs are collected, and
// lookalikes only raise a flag. The verdict waits for the last page, since a single match settles
// the question only when no second can follow. Doubt ends in an error, not in `NotFound`.
constexpr int most_pages = 5;

// Percent-encoding of everything but the unreserved characters.
std::string form(std::string_view text) {
  std::string out;
  // The unsigned type matters: `std::isalnum` is undefined for a negative char, and a byte above
  // 0x7F has to print as two hex digits. A start of `10:00+02` becomes `10%3A00%2B02`; a bare `+`
  // in a query could be read as a space.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Equal as JSON values: members in any order, numbers only of the same kind and value.
bool same(const boost::json::value& a, const boost::json::value& b) {
  // A whole number and a fraction parse to different kinds, so 1 and 1.0 are not the same input
  // here.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case boost::json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys are unique within an object, so with equal sizes it is enough to find each member of
      // `x` in `y`.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const auto* w = y.if_contains(k);
        if (w == nullptr || !same(v, *w)) return false;
      }
      return true;
    }
    case boost::json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    default:
      return a == b;
  }
}

bool same_prompt(const boost::json::object& input, const boost::json::value& sent) {
  const auto* mine = sent.is_object() ? sent.get_object().if_contains("prompt") : nullptr;
  const auto* theirs = input.if_contains("prompt");
  // With no prompt on either side both pointers are null and the answer is true; with one missing
  // it is false.
  if (mine == nullptr || theirs == nullptr) return mine == theirs;
  return same(*mine, *theirs);
}

bool has_pictures(const boost::json::value* output) {
  if (output == nullptr || !output->is_object()) return false;
  const auto* images = output->get_object().if_contains("images");
  return images != nullptr && images->is_array() && !images->get_array().empty();
}

bool has_video(const boost::json::value* output) {
  if (output == nullptr || !output->is_object()) return false;
  const auto* video = output->get_object().if_contains("video");
  if (video == nullptr || !video->is_object()) return false;
  const auto* url = video->get_object().if_contains("url");
  return url != nullptr && url->is_string();
}

}  // namespace

asio::awaitable<Result<InHistory>> FalClient::find_request(std::string endpoint, std::string start, std::string end,
                                                           std::vector<std::string> known, boost::json::value sent,
                                                           bool video) const {
  std::optional<std::string> cursor;
  std::vector<boost::json::object> matches;
  bool near = false;
  bool complete = false;
  for (int page = 1; page <= most_pages; ++page) {
    std::string url =
        api_url(fmt::format("/v1/models/requests/by-endpoint?endpoint_id={}&start={}&end={}"
                            "&expand=payloads&limit=100",
                            form(endpoint), form(start), form(end)));
    if (cursor) url += "&cursor=" + form(*cursor);
    http::Request get;
    get.url = std::move(url);
    BOOST_OUTCOME_CO_TRY(auto keyed, auth(std::move(get)));
    BOOST_OUTCOME_CO_TRY(auto answer, co_await web_.send(std::move(keyed)));
    if (answer.status == 401 || answer.status == 403) co_return Error::other("fal refused the key");
    if (!answer.success()) co_return Error::other(fmt::format("fal's history returned {}", answer.status));
    auto parsed = json::parse_strict(answer.body);
    if (!parsed) co_return Error(parsed.error());
    const auto* o = parsed.value().if_object();
    if (o == nullptr) co_return Error::other("fal's history is not an object");

    const auto* items = o->if_contains("items");
    if (items != nullptr && items->is_array()) {
      for (const auto& item : items->get_array()) {
        // An item we can't read may still be this run's request: it counts as near, as an
        // item without an input does.
        if (!item.is_object()) {
          if (std::find(known.begin(), known.end(), std::string_view()) == known.end()) near = true;
          continue;
        }
        const auto& request = item.get_object();
        const auto* id = request.if_contains("request_id");
        const std::string_view rid = id != nullptr && id->is_string() ? std::string_view(id->get_string()) : "";
        if (std::find(known.begin(), known.end(), rid) != known.end()) continue;
        const auto* input = request.if_contains("json_input");
        if (input != nullptr && same(*input, sent)) {
          // Copied, because `parsed` and its items are gone by the time the next page is read.
          matches.push_back(request);
        } else if (input == nullptr || !input->is_object() || same_prompt(input->get_object(), sent)) {
          // The same prompt with another member changed, say the seed, lands here, as does an
          // input that is no object. It matters only if no exact match turns up.
          near = true;
        }
      }
    }
    const auto* more = o->if_contains("has_more");
    const auto* next = o->if_contains("next_cursor");
    if (more != nullptr && more->is_bool() && more->get_bool() && next != nullptr && next->is_string()) {
      cursor = std::string(next->get_string());
      continue;
    }
    complete = true;
    break;
  }

  // At most five pages of 100 items are read. If the fifth still names a next one, even a match
  // already found is given up, since a twin could lie further on.
  if (!complete) co_return Error::other("fal's history has more than five pages");
  if (matches.size() > 1) co_return Error::other("several requests match");
  if (matches.empty()) {
    if (near) co_return Error::other("a request came near but its input differs");
    co_return history::NotFound{};
  }
  const auto& match = matches.front();
  const auto* ended = match.if_contains("ended_at");
  // Tested before the status code, so a request that has not ended is running whatever else its
  // record holds.
  if (ended == nullptr || ended->is_null()) co_return history::Running{};
  const auto* code = match.if_contains("status_code");
  std::int64_t status = -1;
  if (code != nullptr && code->is_int64()) status = code->get_int64();
  // The parser picks uint64 only for numbers too big for int64. The cap keeps the cast from
  // turning negative, which would read as no code: 2^63 becomes 1000 and so `Failed`.
  if (code != nullptr && code->is_uint64())
    status = static_cast<std::int64_t>(std::min<std::uint64_t>(code->get_uint64(), 1000));
  if (status < 0) co_return Error::other("the match has no status code");
  if (status < 200 || status > 299) co_return history::Failed{};
  const auto* output = match.if_contains("json_output");
  // Pictures count for either sort of run, a video only when the caller asked for one. Both
  // helpers answer false for a null `output`, so the dereference below has a value.
  if (!has_pictures(output) && !(video && has_video(output))) co_return Error::other("the match made nothing");
  const auto* id = match.if_contains("request_id");
  co_return history::Made{id != nullptr && id->is_string() ? std::string(id->get_string()) : std::string(), *output};
}

}  // namespace quorvella_gen::fal
