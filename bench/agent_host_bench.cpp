// The agent host's streaming path: 100,000 chunks of one Anthropic answer from the fake provider
// through quorvella-pi-host into event lines, against `curl -N` reading the same stream; each
// child's CPU time (user + system, from wait4) per chunk. Goal: the host within 3× of curl.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tests/fakes/fake_provider.hpp"

// Sends one scripted answer of 100,000 chunks from a fake provider in this process to curl, then
// to the agent host, and compares the CPU time the two children used. Each child goes through
// spawn, has its pipes served and is then reaped, which is where its usage comes from. The host
// also needs its hello, open and execute requests in that order before read_turn can count events.
// The exit code is 0 only when the delta events equal the chunks.
extern char** environ;

namespace quorvella_bench {
extern const char* const agent_host;  // the built quorvella-pi-host
}

namespace {

namespace json = boost::json;
using quorvella_test::FakeProvider;

constexpr std::size_t chunks = 100'000;

double cpu_ms(const rusage& u) {
  // A timeval is whole seconds plus microseconds: 1 s and 250,000 us give 1,000 + 250 = 1,250 ms.
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the children. A child holding the write end
  // of its own stdin would never see it end. The dup2 actions below make descriptors 0 and 1
  // without that flag, so those two survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  // Pointers are taken only once env_text is complete, since growing the vector could move the
  // strings they point into. The same goes for argv_text, and both lists must end in a null
  // pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    std::fprintf(stderr, "couldn't start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

rusage reap(const Child& c) {
  // wait4 blocks until this child exits and fills in the usage of that child alone, so curl's time
  // doesn't leak into the host's figure.
  rusage u{};
  int status = 0;
  ::wait4(c.pid, &status, 0, &u);
  return u;
}

void write_line(int fd, const json::value& v) {
  // The newline ends the request; serialize escapes newlines inside strings, so one request is one
  // line.
  std::string line = json::serialize(v) + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
}

// Reads the host's lines until the turn settles; the number of "delta" events.
std::size_t read_turn(int fd) {
  std::string pending;
  std::vector<char> buffer(1 << 16);
  std::size_t deltas = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // End of output or a failed read gives the count so far, which main then finds short of the
    // chunks.
    if (n <= 0) return deltas;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t at; (at = pending.find('\n', start)) != std::string::npos; start = at + 1) {
      std::string_view line(pending.data() + start, at - start);
      // Plain substring searches avoid parsing each line, and rely on the host writing no space
      // after the colon. Chunk text can't match by accident, because quotes inside a JSON string
      // are escaped.
      if (line.find("\"event\":\"delta\"") != std::string_view::npos) ++deltas;
      if (line.find("\"event\":\"settled\"") != std::string_view::npos) {
        if (line.find("\"outcome\":\"done\"") == std::string_view::npos)
          std::fprintf(stderr, "the turn didn't end well: %.*s\n", static_cast<int>(line.size()), line.data());
        return deltas;
      }
    }
    // Drops the finished lines and keeps a partial one: if a read ends at {"event":"del, those
    // bytes wait here for the next read to complete them.
    pending.erase(0, start);
  }
}

}  // namespace

int main() {
  std::vector<std::string> pieces(chunks);
  // The words run from "word0 " to "word999 " and then repeat, so piece 1,000 is "word0 " again.
  for (std::size_t i = 0; i < chunks; ++i) pieces[i] = fmt::format("word{} ", i % 1000);
  FakeProvider fake;
  fake.script({quorvella_test::anthropic::text(pieces), quorvella_test::anthropic::text(pieces)});

  // curl reading the stream to nothing.
  Child curl = spawn({"curl", "-N", "-s", "-o", "/dev/null", "-X", "POST", "-H", "x-api-key: provider-test-key", "-H",
                      "content-type: application/json", "--data", "{}", fake.base() + "/v1/messages"},
                     {});
  ::close(curl.in);
  // Curl writes the body to /dev/null, so its output pipe can't fill up and block it while nobody
  // reads.
  rusage curl_usage = reap(curl);
  ::close(curl.out);

  // A writable array, because mkdtemp replaces the X characters in place.
  char root[] = "/tmp/agent-host-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  Child host = spawn({quorvella_bench::agent_host}, {"QUORVELLA_AGENT_BASE_ANTHROPIC=" + fake.base()});
  write_line(host.in, json::object{{"id", "1"}, {"kind", "hello"}});
  write_line(host.in, json::object{{"id", "2"},
                                   {"kind", "open"},
                                   {"chatId", "bench"},
                                   {"root", root},
                                   {"provider", "anthropic"},
                                   {"lease", "l"},
                                   {"modelId", "claude-fable-5-1"},
                                   {"apiKey", "provider-test-key"}});
  write_line(host.in, json::object{{"id", "3"},
                                   {"kind", "execute"},
                                   {"chatId", "bench"},
                                   {"turnId", "t1"},
                                   {"turnContext", {{"text", "Stream."}}}});
  // The pipe has to be drained while the turn runs, or the host would block on a full one;
  // shutdown is sent only after the turn has settled.
  std::size_t deltas = read_turn(host.out);
  write_line(host.in, json::object{{"id", "4"}, {"kind", "shutdown"}});
  ::close(host.in);
  rusage host_usage = reap(host);
  ::close(host.out);
  std::system(fmt::format("rm -rf {}", root).c_str());

  const double curl_ms = cpu_ms(curl_usage);
  const double host_ms = cpu_ms(host_usage);
  std::printf("agent host streaming, %zu chunks (%zu delta events)\n", chunks, deltas);
  std::printf("  curl -N:           %8.1f ms CPU, %6.2f us per chunk\n", curl_ms, curl_ms * 1e3 / chunks);
  std::printf("  quorvella-pi-host: %8.1f ms CPU, %6.2f us per chunk\n", host_ms, host_ms * 1e3 / chunks);
  std::printf("  host / curl: %.2fx (goal <= 3x)\n", host_ms / curl_ms);
  return deltas == chunks ? 0 : 1;
}
