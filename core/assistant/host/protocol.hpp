#pragma once
// The agent host's line protocol: one JSON object per line each way. Framing of the host's
// output, what each line it writes is, the outcome a reply gives its request, and the lines the
// program writes (keys in byte order at every depth).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "core/error/error.hpp"

namespace quorvella_core::assistant::host {

// Splits bytes at line feeds; a carriage return right before one is dropped. Lines may be of
// any length. A line given out is a view into the buffer, valid until the next call.
class Lines {
 public:
  void feed(std::string_view bytes);
  // Room for at least `n` more bytes at the end, for a read to fill in place; `wrote` takes in
  // the `n` it filled.
  std::span<char> room(std::size_t n);
  void wrote(std::size_t n) { size_ += n; }
  // The next whole line, if one has arrived.
  std::optional<std::string_view> next();
  // At the end of the stream: what is left without a line feed, if anything.
  std::optional<std::string_view> rest();

 private:
  // Drops the lines given out, so a long stream of short lines never grows the buffer.
  void compact();

  // Mapped pages of its own, grown by remapping: a long line's bytes are never copied as the
  // buffer doubles, and only the pages written to are ever given memory.
  struct Pages {
    char* data = nullptr;
    std::size_t size = 0;
    Pages() = default;
    Pages(Pages&& o) noexcept : data(std::exchange(o.data, nullptr)), size(std::exchange(o.size, 0)) {}
    Pages& operator=(Pages&& o) noexcept;
    ~Pages();
  };
  Pages buffer_;
  std::size_t size_ = 0;
  std::size_t start_ = 0;  // where the unread part of `buffer_` begins
  std::size_t scanned_ = 0;  // bytes past `start_` already known to hold no line feed
};

struct ReplyLine {
  std::string reply_to;
  Result<boost::json::value> outcome;
};
struct EventLine {
  boost::json::object value;
};
struct FilmLine {
  boost::json::object value;
};
struct Ignored {};
struct Malformed {};
using Line = std::variant<ReplyLine, EventLine, FilmLine, Ignored, Malformed>;

// What one line of the host's output is; the first match wins: a string "replyTo", "kind"
// "event", "kind" "film", anything else that parses. Text that doesn't parse is malformed.
Line classify(std::string_view line);

// The outcome a reply object gives the request it answers.
Result<boost::json::value> outcome_of(const boost::json::object& reply);
// The same, moving the value out of the reply rather than copying it.
Result<boost::json::value> outcome_of(boost::json::object&& reply);

// A film call line's fields; a missing key or one that isn't a string reads as empty.
struct FilmCall {
  std::string id;
  std::string chat;
  std::string turn;
  std::string operation;
  std::string call_id;
  boost::json::value args;
};
FilmCall film_call_of(const boost::json::object& line);

// A line for the host's input, given out a piece at a time. A request's long texts are escaped
// only as the pieces before them are taken: a long line is never held whole beside its value,
// and the host can be reading its start while the rest is being written.
class OutLine {
 public:
  explicit OutLine(std::string bytes);
  OutLine(OutLine&&) noexcept;
  OutLine& operator=(OutLine&&) noexcept;
  ~OutLine();
  // A request: the members of `params` when it is an object, then "id" and "kind"; with the
  // line feed.
  static OutLine request(std::string_view id, std::string_view kind, boost::json::value params);
  // Appends the line's next `n` bytes to `out`, or all that is left (escapes in a long text
  // may lengthen the piece); true once all of it has been given.
  bool take(std::string& out, std::size_t n);

 private:
  // A line's long texts, apart: most lines have none, and many wait at once.
  struct Texts;

  std::string bytes_;  // the line without its long texts
  std::size_t given_ = 0;  // of `bytes_`
  std::unique_ptr<Texts> texts_;
};

// The whole of `OutLine::request`.
std::string request_line(std::string_view id, std::string_view kind, boost::json::value params);
// The answers to a film call, with the line feed.
std::string answer_ok(std::string_view reply_to, const boost::json::value& value);
std::string answer_error(std::string_view reply_to, std::string_view error);

// A "oneoff" request's limit in milliseconds: its "timeoutMs" when that is a non-negative
// integer, plus 5,000, stopping at the largest 64-bit value; otherwise 65,000.
std::uint64_t oneoff_limit_ms(const boost::json::value& params);

}  // namespace quorvella_core::assistant::host
