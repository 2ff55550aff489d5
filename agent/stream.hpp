#pragma once
// What the three providers share: reading server-sent events, posting a request whose answer
// streams, and the failure texts ("Anthropic 429 Too Many Requests: rate_limit_error: …").
// The texts never hold the address (its port could read as a status) nor the key.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/provider.hpp"
#include "gen/http/client.hpp"

namespace quorvella_agent {

// Splits a server-sent event stream into events: "event:" and "data:" fields up to a blank
// line; comment lines (":" first) carry nothing.
class Sse {
 public:
  // Hands each whole event to `on` (its name, empty when none, and its data lines joined by line
  // feeds); false from `on` stops the feeding and is returned.
  template <class On>
  bool feed(std::string_view bytes, On&& on) {
    buffer_.append(bytes);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = buffer_.find('\n', start);
      if (end == std::string::npos) break;
      std::string_view line(buffer_.data() + start, end - start);
      start = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        if (has_data_ || !event_.empty()) {
          bool go = on(std::string_view(event_), std::string_view(data_));
          event_.clear();
          data_.clear();
          has_data_ = false;
          if (!go) {
            buffer_.erase(0, start);
            return false;
          }
        }
        continue;
      }
      if (line.front() == ':') continue;
      std::string_view field = line.substr(0, line.find(':'));
      std::string_view value = field.size() < line.size() ? line.substr(field.size() + 1) : std::string_view();
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "event") {
        event_.assign(value);
      } else if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
      }
    }
    buffer_.erase(0, start);
    return true;
  }

 private:
  std::string buffer_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

// Reads one API's events into a reply.
class Parser {
 public:
  virtual ~Parser() = default;
  // One event; false ends the stream with `failure` set.
  virtual bool event(std::string_view name, std::string_view data) = 0;
  // Whether the answer arrived whole (the API's end was seen).
  virtual bool complete() const = 0;
  // The type and words of an error body of this API ("rate_limit_error: Number of requests…"),
  // empty when the body isn't one.
  virtual std::string error_words(std::string_view body) const = 0;

  ModelReply reply;
  std::string failure;
  // Told each piece of text as it arrives (set from the turn's watch by post_stream).
  std::function<void(std::string_view)> watch_text;
};

struct Post {
  std::string url;
  quorvella_gen::http::Headers headers;
  std::string body;
};

// Sends `post` and feeds its event stream to `parser`; a status other than 2xx, a failed
// transfer, a parser's failure or an end before the API's end is a failure. A cancelled request
// fails with the text "interrupted".
boost::asio::awaitable<Outcome<ModelReply>> post_stream(const quorvella_gen::http::Client& client,
                                                        std::string_view label, Post post, Parser& parser,
                                                        const Watch& watch, Limits limits,
                                                        quorvella_gen::http::Cancel cancel);

// "0.3 s", "90 s".
std::string seconds(std::chrono::milliseconds ms);

}  // namespace quorvella_agent
