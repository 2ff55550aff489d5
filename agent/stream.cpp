/*
 * Sends a request whose answer arrives as an event stream, and works on the replies and messages
 * around it. Each piece of a good answer goes through Sse, which cuts it into events, to the
 * parser, which builds the reply; the body of an error answer is collected instead. When the
 * transfer is over, the outcome is settled in a fixed order: the parser's own failure, the status,
 * the transport error, then whether the answer was complete. The message helpers expect content
 * parts that are objects with a "type", as their lookups throw otherwise.
 */
#include "agent/stream.hpp"

#include <cstdio>
#include <set>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace quorvella_agent {

namespace asio = boost::asio;
namespace http = quorvella_gen::http;

// Whole seconds have no decimal: 2000 ms gives "2 s" and 1500 ms gives "1.5 s".
std::string seconds(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

asio::awaitable<Outcome<ModelReply>> post_stream(const http::Client& client, std::string_view label, Post post,
                                                 Parser& parser, const Watch& watch, Limits limits,
                                                 http::Cancel cancel) {
  constexpr std::size_t error_body_limit = 64 * 1024;
  // Set before sending, so that the first event can already report its text.
  parser.watch_text = watch.text;
  struct Seen {
    int status = 0;
    http::Headers headers;
    std::string error_body;
    bool stopped = false;  // the parser ended the stream
  };
  // Shared with the request's callbacks, which hold their own references. The parser and the watch
  // are captured by plain reference, so the caller must keep both alive until this coroutine ends.
  auto seen = std::make_shared<Seen>();
  auto sse = std::make_shared<Sse>();
  http::Request r;
  r.method = "POST";
  r.url = std::move(post.url);
  r.headers = std::move(post.headers);
  r.body = std::move(post.body);
  r.timeout = limits.total;
  r.idle = limits.idle;
  r.cancel = cancel;
  r.head = [seen](int status, const http::Headers& headers) {
    seen->status = status;
    seen->headers = headers;
    return true;
  };
  r.sink = [seen, sse, &parser, &watch](std::string_view piece) {
    // Relies on `head` having stored the status before the first piece comes.
    if (seen->status < 200 || seen->status > 299) {
      // Keeps the start of a long error body and lets the rest pass: with 60,000 bytes held, a
      // piece of 10,000 adds 5,536. Returning true lets the transfer run on to its end.
      if (seen->error_body.size() < error_body_limit)
        seen->error_body.append(piece.substr(0, error_body_limit - seen->error_body.size()));
      return true;
    }
    if (watch.activity) watch.activity();
    bool go = sse->feed(piece, [&](std::string_view name, std::string_view data) { return parser.event(name, data); });
    if (!go) seen->stopped = true;
    return go;
  };
  auto answer = co_await client.send(std::move(r));
  // Tested first because the stream was ended from this side, and the parser's text tells why,
  // whatever the client reports for it.
  if (seen->stopped) co_return Failure{parser.failure};
  // Comes before the transport error, so a refusal with a known status is still reported as such
  // when its body breaks off. Status 0 means that no head arrived.
  if (seen->status != 0 && (seen->status < 200 || seen->status > 299)) {
    std::string text = fmt::format("{} {}", label, http::status_text(seen->status));
    std::string words = parser.error_words(seen->error_body);
    if (!words.empty()) text += ": " + words;
    for (const auto& [name, value] : seen->headers) {
      if (name == "retry-after" && !value.empty()) text += fmt::format(" (retry after {} s)", value);
    }
    co_return Failure{text};
  }
  if (!answer) {
    const quorvella_gen::Error& e = answer.error();
    if (http::cancelled(e)) co_return Failure{"interrupted"};
    if (http::went_idle(e)) co_return Failure{fmt::format("{} stream was silent for {}", label, seconds(limits.idle))};
    // The detail goes to standard error; the returned text has only the label and fixed words.
    std::fprintf(stderr, "%s request failed: %s\n", std::string(label).c_str(), e.to_string().c_str());
    if (http::no_connection(e)) co_return Failure{fmt::format("{} couldn't be reached", label)};
    co_return Failure{fmt::format("{} stream was cut off before its end", label)};
  }
  // A transfer can end without an error and still lack the API's end, so a clean close alone
  // doesn't make a reply.
  if (!parser.complete()) co_return Failure{fmt::format("{} stream ended before the answer was complete", label)};
  // Moves the reply out, so the parser can't serve a second request.
  co_return std::move(parser.reply);
}

asio::awaitable<Outcome<ModelReply>> Provider::call(const Ask& ask, std::chrono::milliseconds timeout,
                                                    http::Cancel cancel) {
  Watch quiet;
  Limits limits;
  limits.total = timeout;
  // The same as the total, so a long silence before the answer doesn't fail the call earlier than
  // the timeout does.
  limits.idle = timeout;
  // Awaited here rather than handed back, since `quiet` and `ask` are passed by reference and
  // `quiet` lives in this coroutine's frame.
  co_return co_await stream(ask, quiet, limits, std::move(cancel));
}

std::string ModelReply::text() const {
  std::string out;
  for (const auto& p : content) {
    const auto& o = p.as_object();
    if (o.at("type") == "text") out += o.at("text").as_string();
  }
  return out;
}

std::vector<std::string> ModelReply::thinking() const {
  std::vector<std::string> out;
  for (const auto& p : content) {
    const auto& o = p.as_object();
    if (o.at("type") == "thinking" && !o.at("text").as_string().empty()) out.emplace_back(o.at("text").as_string());
  }
  return out;
}

std::vector<ToolCall> ModelReply::calls() const {
  std::vector<ToolCall> out;
  for (const auto& p : content) {
    const auto& o = p.as_object();
    if (o.at("type") == "toolCall")
      out.push_back({std::string(o.at("id").as_string()), std::string(o.at("name").as_string()), o.at("args")});
  }
  return out;
}

// Makes each assistant message with calls be followed by a tool message that answers them all.
// With calls a and b and a result for a only, the output has a's result and then a failed one for
// b.
boost::json::array repaired(const boost::json::array& messages) {
  boost::json::array out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out.push_back(messages[i]);
    const auto* m = messages[i].if_object();
    if (m == nullptr || !m->contains("role") || m->at("role") != "assistant") continue;
    const auto* content = m->contains("content") ? m->at("content").if_array() : nullptr;
    if (content == nullptr) continue;
    // The results that came, then a failed one for each call a cut turn left unanswered.
    boost::json::array results;
    const auto* next = i + 1 < messages.size() ? messages[i + 1].if_object() : nullptr;
    if (next != nullptr && next->contains("role") && next->at("role") == "tool" && next->contains("results") &&
        next->at("results").is_array()) {
      results = next->at("results").as_array();
      // Skips the tool message, whose results go out in the rebuilt one below; it would appear
      // twice otherwise.
      ++i;
    }
    std::set<std::string> answered;
    for (const auto& r : results) {
      if (r.is_object() && r.as_object().contains("id") && r.as_object().at("id").is_string())
        answered.emplace(r.as_object().at("id").as_string());
    }
    for (const auto& p : *content) {
      const auto& o = p.as_object();
      if (o.at("type") != "toolCall" || answered.contains(std::string(o.at("id").as_string()))) continue;
      results.push_back(boost::json::object{
          {"id", o.at("id")},
          {"name", o.at("name")},
          {"isError", true},
          {"content", boost::json::array{boost::json::object{{"type", "text"}, {"text", "The call was cut off."}}}}});
    }
    // An assistant message with no calls and no results gets no tool message.
    if (!results.empty()) out.push_back(boost::json::object{{"role", "tool"}, {"results", std::move(results)}});
  }
  return out;
}

bool key_sendable(std::string_view key) {
  // Unsigned, so bytes from 0x80 up pass; as a signed char they would be negative and fall under
  // the 0x20 test. Control characters are refused because a header value can't carry a line break.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return !key.empty();
}

}  // namespace quorvella_agent
