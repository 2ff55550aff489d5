// A scripted stand-in for the agent host. Its script is the file named by
// QUORVELLA_FAKE_HOST_SCRIPT, one rule a line: "<when> <action> [argument]", where <when> is
// "start" (run before reading), a request kind, or "*" (kinds without rules of their own).
// Actions:
//   reply <json>    {"ok":true,"replyTo":<id>,"value":<json>}
//   echo            {"ok":true,"replyTo":<id>,"value":<the request>}
//   raw <text>      the text and a line feed; "{id}" is the request's id, "{chatId}" and "{turnId}"
//                   its members of those names (empty when absent); \r \n \\ \xHH escapes
//   bytes <text>    the same without the line feed
//   stderr <text>   a line on standard error
//   sleep <ms>      waits
//   silent          no answer
//   close-stdout    closes standard output and goes on reading
//   exit <code>     ends at once
// A kind without rules gets {"ok":true,"replyTo":<id>,"value":{"kind":<kind>}} ("hello":
// {"protocol":1}). QUORVELLA_FAKE_HOST_RECORD names a file it appends to: "pid <n>", one
// "env <name>" per variable it was given, one "in <line>" per line read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

extern char** environ;

namespace {

struct Rule {
  std::string action;
  std::string arg;
};

int record_fd = -1;

void record(const std::string& text) {
  if (record_fd < 0) return;
  std::string line = text + "\n";
  (void)!::write(record_fd, line.data(), line.size());
}

void write_all(int fd, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::exit(0);  // the program has gone
    at += static_cast<std::size_t>(n);
  }
}

// Standard output, gathered while lines wait to be read and written in one go before the fake
// blocks, sleeps or ends: replies to lines that came together leave together, as a host's would.
std::string out;

void flush() {
  if (out.empty()) return;
  write_all(1, out);
  out.clear();
}

// A long piece is written as it is, after what was gathered, rather than copied in.
void emit(std::string_view bytes) {
  if (bytes.size() < (std::size_t{64} << 10)) {
    out += bytes;
    return;
  }
  flush();
  write_all(1, bytes);
}

// What the fake looks at in a request line: its top-level text members of these names, empty
// when absent or not text.
struct Request {
  std::string id, kind, chat, turn;
};

// Reads a line's JSON through without building it (a long text is not copied), keeping the
// request's members; false when the line is no JSON object.
class RequestHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  Request request;
  bool object = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(false); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(true); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (target_) target_->append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (target_) target_->append(s.data(), s.size());
    return value();
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    if (depth_ == 1) {
      std::string* t = key_ == "id" ? &request.id : key_ == "kind" ? &request.kind
                     : key_ == "chatId" ? &request.chat : key_ == "turnId" ? &request.turn : nullptr;
      if (t) t->clear();  // the last of a repeated key counts
      key_target_ = t;
    }
    key_.clear();
    // A member's text goes to its field only when the value is a text at the top level.
    target_ = depth_ == 1 ? key_target_ : nullptr;
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) { return value(); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) { return value(); }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return value(); }
  bool on_bool(bool, boost::system::error_code&) { return value(); }
  bool on_null(boost::system::error_code&) { return value(); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool open(bool is_object) {
    if (depth_ == 0) object = is_object;
    target_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    target_ = nullptr;
    return true;
  }
  bool value() {
    target_ = nullptr;
    return true;
  }

  std::size_t depth_ = 0;
  std::string key_;
  std::string* key_target_ = nullptr;
  std::string* target_ = nullptr;
};

// The request in `line`, when the line is a JSON object.
std::optional<Request> read_request(std::string_view line) {
  boost::json::basic_parser<RequestHandler> parser(boost::json::parse_options{});
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
  const bool blank_after = line.find_first_not_of(" \t\r\n", used) == std::string_view::npos;
  if (ec || !blank_after || !parser.handler().object) return std::nullopt;
  return std::move(parser.handler().request);
}

std::string unescape(const std::string& s, const std::string& id, const Request& request = {}) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 4, "{id}") == 0) {
      out += id;
      i += 3;
    } else if (s.compare(i, 8, "{chatId}") == 0) {
      out += request.chat;
      i += 7;
    } else if (s.compare(i, 8, "{turnId}") == 0) {
      out += request.turn;
      i += 7;
    } else if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      if (c == 'r') out += '\r';
      else if (c == 'n') out += '\n';
      else if (c == 'x' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else out += c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// {"ok":true,"replyTo":<id>,"value":<value>}, the value's text as given.
void reply(const std::string& id, std::string_view value) {
  emit(R"({"ok":true,"replyTo":)" + boost::json::serialize(boost::json::value(id)) + R"(,"value":)");
  emit(value);
  emit("}\n");
}

// `text` is the request's line as read, `request` what was read from it.
void run(const std::vector<Rule>& rules, const std::string& id, std::string_view text, const Request& request) {
  for (const Rule& r : rules) {
    if (r.action == "reply") reply(id, boost::json::serialize(boost::json::parse(r.arg)));
    else if (r.action == "echo") reply(id, text);
    else if (r.action == "raw") emit(unescape(r.arg, id, request) + "\n");
    else if (r.action == "bytes") emit(unescape(r.arg, id, request));
    else if (r.action == "stderr") {
      flush();
      write_all(2, unescape(r.arg, id) + "\n");
    } else if (r.action == "sleep") {
      flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.arg)));
    } else if (r.action == "close-stdout") {
      flush();
      ::close(1);
    } else if (r.action == "exit") {
      flush();
      std::_Exit(std::stoi(r.arg));
    }
  }
}

// The next line of standard input, read in large pieces as a real host reads, in place; at the
// end, what is left without a line feed. The line is a view, valid until the next call.
bool next_line(std::string_view& line) {
  static char* pending = nullptr;  // grown with realloc, so a long line is moved, not copied
  static std::size_t size = 0, capacity = 0;
  static std::size_t start = 0;
  static std::size_t scanned = 0;
  static bool ended = false;
  constexpr std::size_t chunk = std::size_t{1} << 20;
  for (;;) {
    const std::string_view unread(pending + start, size - start);
    const std::size_t at = unread.find('\n', scanned);
    if (at != std::string_view::npos) {
      line = unread.substr(0, at);
      start += at + 1;
      scanned = 0;
      return true;
    }
    scanned = unread.size();
    if (ended) {
      if (scanned == 0) return false;
      line = unread;
      start = size;
      scanned = 0;
      return true;
    }
    if (start > 0) {
      std::memmove(pending, pending + start, size - start);
      size -= start;
      start = 0;
    }
    if (capacity - size < chunk) {
      capacity = std::max(capacity * 2, size + chunk);
      pending = static_cast<char*>(std::realloc(pending, capacity));
      if (!pending) std::exit(1);
    }
    flush();
    const ssize_t n = ::read(0, pending + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    size += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  if (const char* path = std::getenv("QUORVELLA_FAKE_HOST_RECORD")) {
    record_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  record("pid " + std::to_string(::getpid()));
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    record("env " + entry.substr(0, entry.find('=')));
  }
  std::map<std::string, std::vector<Rule>> rules;
  if (const char* path = std::getenv("QUORVELLA_FAKE_HOST_SCRIPT")) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      const std::size_t a = line.find(' ');
      const std::size_t b = line.find(' ', a == std::string::npos ? a : a + 1);
      Rule r;
      r.action = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      if (b != std::string::npos) r.arg = line.substr(b + 1);
      rules[line.substr(0, a)].push_back(r);
    }
  }
  if (auto it = rules.find("start"); it != rules.end()) run(it->second, "", "null", Request{});
  for (std::string_view line; next_line(line);) {
    if (record_fd >= 0) record("in " + std::string(line));
    const Request request = read_request(line).value_or(Request{});
    const std::string& id = request.id;
    const std::string& kind = request.kind;
    if (id.empty()) continue;  // an answer to a film call
    auto it = rules.find(kind);
    if (it == rules.end()) it = rules.find("*");
    if (it != rules.end()) {
      run(it->second, id, line, request);
    } else {
      boost::json::value value = kind == "hello" ? boost::json::object{{"protocol", 1}} : boost::json::object{{"kind", kind}};
      reply(id, boost::json::serialize(value));
    }
  }
  flush();
  return 0;
}
