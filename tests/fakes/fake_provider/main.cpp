// quorvella-fake-provider SCRIPT [RECORD]: the tests' fake model provider as a program of its own,
// for tests that run the whole program. It prints "port {n}" on its standard output once it
// listens, answers from SCRIPT until its standard input ends or it is told to stop (SIGTERM,
// SIGINT), and then writes every request it took to RECORD, one JSON object a line.
//
// SCRIPT is a JSON object: "key" (the key every API takes) and "answers", each one of
//   {"api": "anthropic"|"openai"|"openrouter"|"google", "text": [pieces]}
//   {"api": …, "tool": {"id", "name", "args": {…}}}
//   {"api": …, "error": {"status", "type" (Anthropic), "code" (chat), "status" word (Google), "message"}}
//   {"status", "contentType", "pieces": [{"bytes", "pauseMs"}], "cut"}
// each with optional "when" (a text the request's body holds), "slowMs" and "heldMs".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <boost/json.hpp>

#include "tests/fakes/fake_provider.hpp"

namespace json = boost::json;
using namespace quorvella_test;

namespace {

std::string text(const json::object& o, std::string_view key, std::string fallback = "") {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : fallback;
}

int number(const json::object& o, std::string_view key, int fallback = 0) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_int64() ? static_cast<int>(it->value().as_int64()) : fallback;
}

ProviderAnswer answer_of(const json::object& o) {
  const std::string api = text(o, "api");
  ProviderAnswer a;
  if (auto t = o.find("text"); t != o.end() && t->value().is_array()) {
    std::vector<std::string> pieces;
    for (const auto& p : t->value().as_array()) pieces.emplace_back(p.as_string());
    if (api == "anthropic") a = anthropic::text(pieces);
    else if (api == "google") a = google::text(pieces);
    else a = chat::text(pieces, api == "openrouter");
  } else if (auto tool = o.find("tool"); tool != o.end() && tool->value().is_object()) {
    const auto& t = tool->value().as_object();
    std::string args = t.contains("args") ? json::serialize(t.at("args")) : "{}";
    if (api == "anthropic") a = anthropic::tool_use(text(t, "id", "toolu_1"), text(t, "name"), args);
    else if (api == "google") a = google::function_call(text(t, "name"), args);
    else a = chat::tool_call(text(t, "id", "call_1"), text(t, "name"), args);
  } else if (auto e = o.find("error"); e != o.end() && e->value().is_object()) {
    const auto& err = e->value().as_object();
    int status = number(err, "status", 500);
    if (api == "anthropic") a = anthropic::error(status, text(err, "type", "api_error"), text(err, "message"));
    else if (api == "google") a = google::error(status, text(err, "status", "INTERNAL"), text(err, "message"));
    else a = chat::error(status, text(err, "code"), text(err, "message"), text(err, "type"));
  } else {
    a.status = number(o, "status", 200);
    a.content_type = text(o, "contentType", "text/event-stream");
    if (auto p = o.find("pieces"); p != o.end() && p->value().is_array()) {
      for (const auto& v : p->value().as_array()) {
        const auto& piece = v.as_object();
        a.pieces.push_back({text(piece, "bytes"), std::chrono::milliseconds(number(piece, "pauseMs"))});
      }
    }
    a.cut = o.contains("cut") && o.at("cut") == true;
  }
  a.when = text(o, "when");
  if (int slow = number(o, "slowMs"); slow > 0) a.slow(std::chrono::milliseconds(slow));
  if (int held = number(o, "heldMs"); held > 0) a.held(std::chrono::milliseconds(held));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quorvella-fake-provider SCRIPT [RECORD]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  std::string script_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  json::value script = json::parse(script_text, ec);
  if (!in || ec || !script.is_object()) {
    std::fprintf(stderr, "quorvella-fake-provider: %s is not a JSON object\n", argv[1]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeProvider provider(text(script.as_object(), "key", "provider-test-key"));
  std::vector<ProviderAnswer> answers;
  if (auto a = script.as_object().find("answers"); a != script.as_object().end() && a->value().is_array()) {
    for (const auto& v : a->value().as_array()) {
      if (v.is_object()) answers.push_back(answer_of(v.as_object()));
    }
  }
  provider.script(std::move(answers));
  std::printf("port %u\n", static_cast<unsigned>(provider.port()));
  std::fflush(stdout);

  std::thread input([] {
    char buffer[4096];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  input.detach();
  int signal = 0;
  sigwait(&stop, &signal);

  if (argc > 2) {
    std::ofstream record(argv[2], std::ios::trunc);
    for (const auto& r : provider.requests()) {
      json::object headers;
      for (const auto& [k, v] : r.headers) headers[k] = v;
      record << json::serialize(json::object{{"api", r.api},
                                             {"path", r.path},
                                             {"query", r.query},
                                             {"headers", std::move(headers)},
                                             {"body", r.body}})
             << "\n";
    }
  }
  std::_Exit(0);
}
