/*
 * Runs the agent host as a child process and talks to it in lines of JSON over its standard
 * streams. HostChild owns the process, its pipes and two reader threads, which fill a line queue
 * and the stderr text under one mutex. AgentTest builds on it: request sends a line and waits for
 * the reply with its id, and run_turn follows one turn until it settles, answering the host's film
 * requests on the way. Lines that arrive while something else is awaited go into kept, which
 * next_line empties before it reads new ones.
 */
#include "tests/agent/agent_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

extern char** environ;

namespace quorvella_agent_test {

HostChild::HostChild(const std::vector<std::pair<std::string, std::string>>& env, const char* program,
                     std::vector<std::string> args) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends; with a copy of its own
  // input's write end it would never see that input close. The copies made by dup2 onto 0, 1 and 2
  // don't carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // Goes through a map so that a given variable replaces the inherited one instead of standing
  // beside it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
  // These pointers lead into entries, so they are taken only once that vector is complete, and it
  // must live until the spawn.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv{const_cast<char*>(program)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("couldn't start the agent host: ") + std::strerror(rc));
  in_ = in[1];
  // Cuts the output into lines: after "ab\ncd" the queue gets "ab", and "cd" waits for more. The
  // loop ends when no write end is open any more, which is why the parent closed its copy above.
  out_reader_ = std::thread([this, fd = out[0]] {
    std::string pending;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, at));
        pending.erase(0, at + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Output that ended without a newline still counts as a last line.
    if (!pending.empty()) lines_.push_back(pending);
    out_ended_ = true;
    cv_.notify_all();
  });
  // Reads steadily even if no test asks for the text, since a child writing to a full pipe would
  // block.
  err_reader_ = std::thread([this, fd = err[0]] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      err_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

// A child not yet reaped is killed first; its end closes the pipes, which lets both readers finish
// and the joins return.
HostChild::~HostChild() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }
  if (in_ >= 0) ::close(in_);
  out_reader_.join();
  err_reader_.join();
}

void HostChild::send(const json::value& line) { send_raw(json::serialize(line) + "\n"); }

// write may take only a part, so this goes on from where it stopped. An error ends it silently,
// and a test notices by the missing reply.
void HostChild::send_raw(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Lines queued before the output ended are still handed out. None means that the time ran out or
// that the output ended with nothing left.
std::optional<std::string> HostChild::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return !lines_.empty() || out_ended_; });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void HostChild::kill_hard() { ::kill(pid_, SIGKILL); }

// Polls every 5 ms and gives the raw waitpid status, to be read with WIFEXITED and its kin: on
// Linux exit code 1 shows as 256. The result is remembered because a child can be reaped only
// once.
std::optional<int> HostChild::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void HostChild::close_input() {
  ::close(in_);
  // Tells the destructor that the descriptor is already closed.
  in_ = -1;
}

std::string HostChild::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// The child ends here, before any member of the fixture is destroyed.
AgentTest::~AgentTest() { host.reset(); }

void AgentTest::start(std::vector<std::pair<std::string, std::string>> env) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"QUORVELLA_AGENT_BASE_ANTHROPIC", fake.base()},
      {"QUORVELLA_AGENT_BASE_OPENAI", fake.base()},
      {"QUORVELLA_AGENT_BASE_OPENROUTER", fake.base() + "/api"},
      {"QUORVELLA_AGENT_BASE_GOOGLE", fake.base()},
      {"QUORVELLA_AGENT_IDLE_MS", "3000"},
      {"QUORVELLA_AGENT_HEARTBEAT_MS", "100"},
  };
  // Appended last so that a test's value wins: HostChild assigns in order, and a given
  // QUORVELLA_AGENT_IDLE_MS replaces the 3000.
  for (auto& e : env) all.push_back(std::move(e));
  host = std::make_unique<HostChild>(all);
}

// The limit covers the whole wait, not each line. Lines that answer something else are put into
// kept in order of arrival; a timeout records a failure and returns an empty object.
json::object AgentTest::request(const std::string& kind, json::object params, std::chrono::milliseconds limit) {
  const std::string id = std::to_string(next_id++);
  params["id"] = id;
  params["kind"] = kind;
  host->send(params);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto line = host->next(std::max(left, 0ms));
    if (!line) {
      ADD_FAILURE() << "no reply to " << kind << "; stderr: " << host->stderr_text();
      return {};
    }
    boost::system::error_code ec;
    json::value v = json::parse(*line, ec);
    if (ec || !v.is_object()) {
      ADD_FAILURE() << "a line that isn't a JSON object: " << *line;
      continue;
    }
    auto& o = v.as_object();
    if (o.contains("replyTo") && o.at("replyTo") == json::value(id)) return o;
    kept.push_back(std::move(o));
  }
}

std::optional<json::object> AgentTest::next_line(std::chrono::milliseconds limit) {
  if (!kept.empty()) {
    json::object o = std::move(kept.front());
    kept.pop_front();
    return o;
  }
  auto line = host->next(limit);
  if (!line) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*line, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "a line that isn't a JSON object: " << *line;
    // An empty object, not none, so that a caller's loop goes on to the next line.
    return json::object{};
  }
  return std::move(v.as_object());
}

json::object AgentTest::open(const std::string& chat, const Api& api, const std::string& key, json::object more) {
  json::object p{{"chatId", chat},
                 {"root", (dir / "agent").string()},
                 {"provider", api.provider},
                 {"lease", "lease-" + chat},
                 {"modelId", api.model},
                 {"apiKey", key},
                 {"capabilities", {{"image_model_ids", json::array{"fable-image-1"}}}},
                 {"pdfs", json::array{}},
                 {"sessionFile", nullptr},
                 {"fork", nullptr}};
  // Fields in more replace the defaults of the same name.
  for (auto& [k, v] : more) p[k] = v;
  return request("open", std::move(p));
}

void AgentTest::execute(const std::string& chat, const std::string& turn, const std::string& text) {
  json::object context{{"firstTurn", true}, {"kind", "chat"},        {"brief", nullptr}, {"retryEffects", nullptr},
                       {"notes", json::array{}}, {"screen", nullptr}, {"files", json::array{}},
                       {"uploads", json::array{}}, {"sharedImages", json::array{}}, {"focusImage", nullptr},
                       {"videos", json::array{}}, {"batch", nullptr}, {"text", text}};
  auto reply = request("execute", {{"chatId", chat}, {"turnId", turn}, {"turnContext", context}, {"pdfs", json::array{}}});
  // ASSERT_EQ leaves only this function, which must be void for it; the calling test carries on.
  ASSERT_EQ(reply.at("ok"), true) << json::serialize(reply);
}

// The pointer leads into events and is good only while that vector is unchanged.
const json::object* AgentTest::TurnLines::settled() const {
  for (const auto& e : events) {
    if (e.at("event") == "settled") return &e;
  }
  return nullptr;
}

// An empty type lists every event's name, in order.
std::vector<std::string> AgentTest::TurnLines::of(const std::string& type) const {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (type.empty() || e.at("event") == json::value(type)) out.emplace_back(e.at("event").as_string());
  }
  return out;
}

std::string AgentTest::TurnLines::text() const {
  std::string out;
  for (const auto& e : events) {
    if (e.at("event") == "delta") out += e.at("text").as_string();
  }
  return out;
}

AgentTest::TurnLines AgentTest::run_turn(const std::string& chat, const std::string& turn,
                                         const std::function<json::object(const json::object&)>& film,
                                         std::chrono::milliseconds limit) {
  TurnLines t;
  // Other chats' lines wait for their own readers.
  std::deque<json::object> aside;
  // Puts the other chats' lines back on every way out. Returning them to kept at once would make
  // next_line hand out the same line again and the loop would never reach a new one.
  struct Back {
    std::deque<json::object>& aside;
    std::deque<json::object>& kept;
    ~Back() {
      for (auto& a : aside) kept.push_back(std::move(a));
    }
  } back{aside, kept};
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto line = next_line(left);
    if (!line) break;
    json::object& o = *line;
    if (o.contains("chatId") && o.at("chatId") != json::value(chat)) {
      aside.push_back(std::move(o));
      continue;
    }
    if (o.contains("kind") && o.at("kind") == "film") {
      t.films.push_back(o);
      json::object answer = film ? film(o) : text_answer("done");
      // The host matches the answer by the film line's id, whatever the callback put there.
      answer["replyTo"] = o.at("id");
      host->send(answer);
      continue;
    }
    if (o.contains("kind") && o.at("kind") == "event" && o.at("turnId") == json::value(turn)) {
      t.events.push_back(o);
      // Runs parallel to events: the same index gives that event's arrival time.
      t.arrived.push_back(std::chrono::steady_clock::now());
      if (o.at("event") == "settled") return t;
    }
  }
  // Reached when the time is up or the host has no more lines; what was collected so far is still
  // returned.
  ADD_FAILURE() << "the turn " << turn << " didn't settle; stderr: " << host->stderr_text();
  return t;
}

json::object text_answer(const std::string& text) {
  return {{"ok", true}, {"value", {{"is_error", false}, {"kind", "text"}, {"text", text}}}};
}

}  // namespace quorvella_agent_test
