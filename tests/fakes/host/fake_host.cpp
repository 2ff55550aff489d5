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

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>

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

void write_all(int fd, const std::string& bytes) {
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

void emit(const std::string& bytes) { out += bytes; }

// The request's text member `key`, or empty.
std::string member(const boost::json::value& request, const char* key) {
  const boost::json::object* o = request.if_object();
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::string unescape(const std::string& s, const std::string& id, const boost::json::value& request = nullptr) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 4, "{id}") == 0) {
      out += id;
      i += 3;
    } else if (s.compare(i, 8, "{chatId}") == 0) {
      out += member(request, "chatId");
      i += 7;
    } else if (s.compare(i, 8, "{turnId}") == 0) {
      out += member(request, "turnId");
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

std::string reply_text(const std::string& id, std::string_view value) {
  std::string text = R"({"ok":true,"replyTo":)";
  text.reserve(text.size() + id.size() + value.size() + 16);
  text += boost::json::serialize(boost::json::value(id));
  text += R"(,"value":)";
  text += value;
  text += "}\n";
  return text;
}

std::string reply_text(const std::string& id, const boost::json::value& value) {
  return reply_text(id, boost::json::serialize(value));
}

// `text` is the request's line as read, `request` the same parsed.
void run(const std::vector<Rule>& rules, const std::string& id, std::string_view text,
         const boost::json::value& request) {
  for (const Rule& r : rules) {
    if (r.action == "reply") emit(reply_text(id, boost::json::parse(r.arg)));
    else if (r.action == "echo") emit(reply_text(id, text));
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

// The next line of standard input, read in large pieces as a real host reads; at the end, what
// is left without a line feed.
bool next_line(std::string& line) {
  static std::string pending;
  static std::size_t start = 0;
  static std::size_t scanned = 0;
  static bool ended = false;
  static std::vector<char> chunk(std::size_t{1} << 20);
  for (;;) {
    const std::size_t at = pending.find('\n', start + scanned);
    if (at != std::string::npos) {
      line.assign(pending, start, at - start);
      start = at + 1;
      scanned = 0;
      return true;
    }
    scanned = pending.size() - start;
    if (ended) {
      if (scanned == 0) return false;
      line.assign(pending, start, scanned);
      start = pending.size();
      scanned = 0;
      return true;
    }
    pending.erase(0, start);
    start = 0;
    flush();
    const ssize_t n = ::read(0, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      continue;
    }
    pending.append(chunk.data(), static_cast<std::size_t>(n));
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
  if (auto it = rules.find("start"); it != rules.end()) run(it->second, "", "null", nullptr);
  for (std::string line; next_line(line);) {
    if (record_fd >= 0) record("in " + line);
    std::string id, kind;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) {
      if (auto* p = v.as_object().if_contains("id"); p && p->is_string()) id = p->get_string();
      if (auto* p = v.as_object().if_contains("kind"); p && p->is_string()) kind = p->get_string();
    }
    if (id.empty()) continue;  // an answer to a film call
    auto it = rules.find(kind);
    if (it == rules.end()) it = rules.find("*");
    if (it != rules.end()) {
      run(it->second, id, line, v);
    } else {
      boost::json::value value = kind == "hello" ? boost::json::object{{"protocol", 1}} : boost::json::object{{"kind", kind}};
      emit(reply_text(id, value));
    }
  }
  flush();
  return 0;
}
