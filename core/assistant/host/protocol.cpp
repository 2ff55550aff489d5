#include "core/assistant/host/protocol.hpp"

#include <limits>

#include <boost/json.hpp>

#include "base/json.hpp"

namespace quorvella_core::assistant::host {

namespace json = quorvella_base::json;

void Lines::compact() {
  if (start_ == 0) return;
  if (start_ >= buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

void Lines::feed(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

std::optional<std::string_view> Lines::next() {
  const std::size_t at = buffer_.find('\n', start_ + scanned_);
  if (at == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    compact();
    return std::nullopt;
  }
  std::size_t end = at;
  if (end > start_ && buffer_[end - 1] == '\r') --end;
  const std::string_view line = std::string_view(buffer_).substr(start_, end - start_);
  start_ = at + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string_view> Lines::rest() {
  compact();
  if (start_ >= buffer_.size()) return std::nullopt;
  const std::string_view line = std::string_view(buffer_).substr(start_);
  start_ = buffer_.size();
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

std::string request_line(std::string_view id, std::string_view kind, boost::json::value params) {
  boost::json::object o;
  if (boost::json::object* p = params.if_object()) o = std::move(*p);
  o["id"] = id;
  o["kind"] = kind;
  std::string line = json::sorted(o);
  line += '\n';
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

std::uint64_t oneoff_limit_ms(const boost::json::value& params) {
  constexpr std::uint64_t extra = 5000;
  const boost::json::object* o = params.if_object();
  const boost::json::value* t = o ? o->if_contains("timeoutMs") : nullptr;
  std::optional<std::uint64_t> ms;
  if (t && t->is_int64() && t->get_int64() >= 0) ms = static_cast<std::uint64_t>(t->get_int64());
  if (t && t->is_uint64()) ms = t->get_uint64();
  if (!ms) return 65000;
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  return *ms > top - extra ? top : *ms + extra;
}

}  // namespace quorvella_core::assistant::host
