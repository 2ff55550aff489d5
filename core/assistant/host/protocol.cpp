/*
 * Turns the host's output bytes into typed messages and builds the lines written back. Bytes enter
 * `Lines` through `feed`, or through `room` followed by `wrote`; `next` then gives out whole lines
 * until it has none, and `rest` yields an unterminated tail. `classify` parses one such line and
 * settles a reply's outcome at once through `outcome_of`. In the other direction a request keeps
 * its long texts outside its serialized bytes, and `OutLine::take` puts them back at their
 * recorded places.
 */
#include "core/assistant/host/protocol.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace quorvella_core::assistant::host {

namespace json = quorvella_base::json;

// The self check keeps a buffer assigned to itself from being unmapped.
Lines::Pages& Lines::Pages::operator=(Pages&& o) noexcept {
  if (this != &o) {
    if (data) ::munmap(data, size);
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
  }
  return *this;
}

Lines::Pages::~Pages() {
  if (data) ::munmap(data, size);
}

// Moves the unread bytes only once at least half the buffer is read, so a move costs little more
// than what was already given out. With 100 bytes held and 60 read, 40 move to the front; with 40
// read, nothing moves. `scanned_` counts from `start_`, so it stays right either way.
void Lines::compact() {
  if (start_ == 0) return;
  if (start_ >= size_) {
    size_ = 0;
    start_ = 0;
  } else if (start_ >= size_ / 2) {
    std::memmove(buffer_.data, buffer_.data + start_, size_ - start_);
    size_ -= start_;
    start_ = 0;
  }
}

// Growth at least doubles and rounds up to whole pages: with 4,096-byte pages, 4,000 bytes held
// and 200 wanted, the mapping goes from 4,096 to 8,192. The span may be longer than `n`. A failed
// growth throws before any member changes, so the old buffer stays usable.
std::span<char> Lines::room(std::size_t n) {
  compact();
  if (buffer_.size - size_ < n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t want = std::max(buffer_.size * 2, size_ + n);
    const std::size_t size = (want + page - 1) / page * page;
    void* grown = buffer_.data ? ::mremap(buffer_.data, buffer_.size, size, MREMAP_MAYMOVE)
                               : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    buffer_.data = static_cast<char*>(grown);
    buffer_.size = size;
  }
  return {buffer_.data + size_, buffer_.size - size_};
}

void Lines::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(room(bytes.size()).data(), bytes.data(), bytes.size());
  wrote(bytes.size());
}

// Compacts only when no line is found, since moving bytes after a find would spoil the view being
// returned. `scanned_` lets a long line arriving in pieces be searched once, not from its start at
// each call.
std::optional<std::string_view> Lines::next() {
  const std::string_view unread(buffer_.data + start_, size_ - start_);
  const std::size_t at = unread.find('\n', scanned_);
  if (at == std::string_view::npos) {
    scanned_ = unread.size();
    compact();
    return std::nullopt;
  }
  std::size_t end = at;
  // Looks back in the whole unread part, so a carriage return that came in an earlier piece than
  // its line feed is still dropped.
  if (end > 0 && unread[end - 1] == '\r') --end;
  start_ += at + 1;
  scanned_ = 0;
  return unread.substr(0, end);
}

// Marks everything read while the view still stands; the next call reclaims the space. A final
// carriage return is kept here.
std::optional<std::string_view> Lines::rest() {
  compact();
  if (start_ >= size_) return std::nullopt;
  const std::string_view line(buffer_.data + start_, size_ - start_);
  start_ = size_;
  scanned_ = 0;
  return line;
}

namespace {

std::string_view text_of(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

Line classify(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return Malformed{};
  boost::json::value& v = parsed.value();
  boost::json::object* o = v.if_object();
  if (!o) return Ignored{};
  // A "replyTo" that isn't a string doesn't make a reply; "kind" then decides.
  if (const boost::json::value* to = o->if_contains("replyTo"); to && to->is_string()) {
    std::string reply_to(to->get_string());
    return ReplyLine{std::move(reply_to), outcome_of(std::move(*o))};
  }
  const boost::json::value* kind = o->if_contains("kind");
  if (kind && kind->is_string()) {
    if (kind->get_string() == "event") return EventLine{std::move(*o)};
    if (kind->get_string() == "film") return FilmLine{std::move(*o)};
  }
  return Ignored{};
}

Result<boost::json::value> outcome_of(const boost::json::object& reply) {
  const boost::json::value* ok = reply.if_contains("ok");
  // Only a boolean true succeeds: a missing "ok" or a 1 is a failure, while success without a
  // "value" answers null.
  if (ok && ok->is_bool() && ok->get_bool()) {
    const boost::json::value* value = reply.if_contains("value");
    return value ? *value : boost::json::value(nullptr);
  }
  const boost::json::value* error = reply.if_contains("error");
  const bool has_text = error && error->is_string();
  if (text_of(reply, "code") == "session_unavailable") {
    return Error::agent_session_unavailable(has_text ? std::string(error->get_string())
                                                     : "Pi session file or anchor is unavailable");
  }
  return Error::rejected(has_text ? std::string(error->get_string()) : "Agent command failed");
}

Result<boost::json::value> outcome_of(boost::json::object&& reply) {
  const boost::json::value* ok = reply.if_contains("ok");
  if (ok && ok->is_bool() && ok->get_bool()) {
    boost::json::value* value = reply.if_contains("value");
    return value ? std::move(*value) : boost::json::value(nullptr);
  }
  // Failures have nothing worth moving, so the copying overload alone picks the error.
  return outcome_of(static_cast<const boost::json::object&>(reply));
}

FilmCall film_call_of(const boost::json::object& line) {
  FilmCall call;
  call.id = text_of(line, "id");
  call.chat = text_of(line, "chatId");
  call.turn = text_of(line, "turnId");
  call.operation = text_of(line, "operation");
  call.call_id = text_of(line, "callId");
  if (const boost::json::value* args = line.if_contains("args")) call.args = *args;
  return call;
}

namespace {

// Texts this long are escaped as the line is written, not when it is made.
constexpr std::size_t long_text = std::size_t{64} << 10;

}  // namespace

struct OutLine::Texts {
  boost::json::value held;  // what `left_out` views, at an address of its own
  std::vector<json::LeftOut> left_out;  // in the order of their places
  std::size_t next = 0;  // the first not all given
  std::size_t given = 0;  // how much of it is given
};

// The moves and destructor are defined here because `unique_ptr` needs `Texts` complete to delete
// it.
OutLine::OutLine(std::string bytes) : bytes_(std::move(bytes)) {}
OutLine::OutLine(OutLine&&) noexcept = default;
OutLine& OutLine::operator=(OutLine&&) noexcept = default;
OutLine::~OutLine() = default;

OutLine OutLine::request(std::string_view id, std::string_view kind, boost::json::value params) {
  // The params' own object takes the two members: moving it into another could copy it whole.
  if (!params.is_object()) params = boost::json::object();
  boost::json::object& o = params.get_object();
  // Overwrites an "id" or "kind" the params already had.
  o["id"] = id;
  o["kind"] = kind;
  auto texts = std::make_unique<Texts>();
  // Moved to its lasting place before serializing, as `left_out` will hold views into it.
  texts->held = std::move(params);
  std::string line = json::sorted(texts->held, long_text, texts->left_out);
  line += '\n';
  OutLine out(std::move(line));
  if (!texts->left_out.empty()) out.texts_ = std::move(texts);
  return out;
}

// Alternates between `bytes_` up to the next left-out text and that text. With 10 bytes, a plain
// 5-byte text at 4 and `n` of 6, the calls give 4 + 2, then 3 + 3, then the last 3 and true.
// `room` limits the text before escaping, which is how a piece can exceed `n`.
bool OutLine::take(std::string& out, std::size_t n) {
  for (const std::size_t start = out.size(); out.size() - start < n;) {
    const std::size_t room = n - (out.size() - start);
    const bool in_texts = texts_ && texts_->next < texts_->left_out.size();
    const std::size_t stop = in_texts ? texts_->left_out[texts_->next].at : bytes_.size();
    if (given_ < stop) {
      const std::size_t k = std::min(stop - given_, room);
      out.append(bytes_, given_, k);
      given_ += k;
      continue;
    }
    if (!in_texts) break;
    const std::string_view text = texts_->left_out[texts_->next].text;
    const std::size_t k = std::min(text.size() - texts_->given, room);
    json::write_escaped(out, text.substr(texts_->given, k));
    texts_->given += k;
    if (texts_->given == text.size()) {
      ++texts_->next;
      texts_->given = 0;
    }
  }
  return given_ == bytes_.size() && (!texts_ || texts_->next == texts_->left_out.size());
}

std::string request_line(std::string_view id, std::string_view kind, boost::json::value params) {
  std::string line;
  OutLine::request(id, kind, std::move(params)).take(line, std::string::npos);
  return line;
}

std::string answer_ok(std::string_view reply_to, const boost::json::value& value) {
  std::string line = json::sorted(boost::json::object{{"ok", true}, {"replyTo", reply_to}, {"value", value}});
  line += '\n';
  return line;
}

std::string answer_error(std::string_view reply_to, std::string_view error) {
  std::string line = json::sorted(boost::json::object{{"error", error}, {"ok", false}, {"replyTo", reply_to}});
  line += '\n';
  return line;
}

// 30,000 gives 35,000; a negative number, a fraction or params that aren't an object give 65,000.
std::uint64_t oneoff_limit_ms(const boost::json::value& params) {
  constexpr std::uint64_t extra = 5000;
  const boost::json::object* o = params.if_object();
  const boost::json::value* t = o ? o->if_contains("timeoutMs") : nullptr;
  std::optional<std::uint64_t> ms;
  if (t && t->is_int64() && t->get_int64() >= 0) ms = static_cast<std::uint64_t>(t->get_int64());
  if (t && t->is_uint64()) ms = t->get_uint64();
  if (!ms) return 65000;
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Compared before adding, so the sum can't wrap round to a tiny limit.
  return *ms > top - extra ? top : *ms + extra;
}

}  // namespace quorvella_core::assistant::host
