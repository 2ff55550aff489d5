#pragma once
// The real assistant runtime over the scripted fake host as a test core's assistant: its script
// and its record in the test's folder, the host ended with the test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "core/api/core.hpp"
#include "core/assistant/runtime/runtime.hpp"
#include "core/film/film.hpp"
#include "tests/support/paths.hpp"

namespace quorvella_test {

class HostedAssistant {
 public:
  // The host answers "open" and "anchor" as a session and a turn need; `rules` come after.
  static constexpr const char* opens = "open reply {\"sessionFile\":\"s1\",\"anchor\":null}\n"
                                       "anchor reply {\"sessionFile\":\"s1\",\"anchor\":\"a1\"}\n";

  explicit HostedAssistant(const std::filesystem::path& dir) : script_(dir / "script"), record_(dir / "record"), dir_(dir) {
    ::setenv("QUORVELLA_FAKE_HOST_SCRIPT", script_.c_str(), 1);
    ::setenv("QUORVELLA_FAKE_HOST_RECORD", record_.c_str(), 1);
  }
  ~HostedAssistant() {
    if (!runtime_) return;
    auto ended = [](quorvella_core::assistant::runtime::AssistantRuntime r) -> boost::asio::awaitable<bool> {
      co_await r.host().terminate();
      co_return true;
    };
    (void)rt_->wait(ended(*runtime_));
  }
  HostedAssistant(const HostedAssistant&) = delete;
  HostedAssistant& operator=(const HostedAssistant&) = delete;

  // Made once, with a key for "anthropic"; the core's assistant from then on.
  quorvella_core::assistant::runtime::AssistantRuntime& start(quorvella_core::api::Core& core,
                                                              quorvella_core::runtime::Runtime& rt,
                                                              const std::string& rules) {
    std::ofstream(script_) << opens << rules;
    namespace art = quorvella_core::assistant::runtime;
    art::Config config;
    config.host_path = paths::fake_host;
    config.sessions_root = dir_ / "agent";
    config.hello_timeout = std::chrono::milliseconds(5000);
    config.request_timeout = std::chrono::milliseconds(5000);
    tools_ = std::make_shared<quorvella_core::film::Film>(core.db, core.runner, core.hub);
    runtime_ = std::make_shared<art::AssistantRuntime>(core.db, core.hub, tools_, config, rt);
    runtime_->set_api_key("anthropic", quorvella_base::Secret("sk-test"));
    rt_ = &rt;
    core.assistant = runtime_;
    return *runtime_;
  }

  // The requests of `kind` the host read, in order.
  std::vector<boost::json::object> asked(const std::string& kind) const {
    std::vector<boost::json::object> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("in ")) continue;
      boost::json::value v = boost::json::parse(line.substr(3));
      if (v.at("kind").as_string() == kind) out.push_back(v.as_object());
    }
    return out;
  }

 private:
  std::filesystem::path script_;
  std::filesystem::path record_;
  std::filesystem::path dir_;
  quorvella_core::runtime::Runtime* rt_ = nullptr;
  std::shared_ptr<quorvella_core::film::Film> tools_;
  std::shared_ptr<quorvella_core::assistant::runtime::AssistantRuntime> runtime_;
};

}  // namespace quorvella_test
