#include "tests/core/api/press.hpp"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/api/generate.hpp"
#include "core/cloud_gen/cloud_gen.hpp"
#include "core/routing/routing.hpp"
#include "core/runs/clock.hpp"
#include "tests/core/runs/at_fal.hpp"

namespace quorvella_test {

namespace cg = quorvella_core::cloud_gen;
using namespace std::chrono_literals;

Press::Press() {
  core.runner = quorvella_core::runs::Runner(db(), AtFal::quick(), rt.executor(), rt.blocking());
  core.runner.set_fal(client_at(fal.base()));
  core.runner.publish_to(core.hub);
  fal.file("p0.png", AtFal::png());
  std::filesystem::create_directories(dir / f.id);
  // A fresh routing table, so no press starts a refresh that the test's end would cut off.
  quorvella_core::routing::take(core.projects_dir, core.hub,
                                quorvella_base::json::parse_strict(R"({"table":{"routes":[],"policy":{}}})").value());
  cg::set_limit_clock({});
  for (const char* kind : {"studio", "image", "video"}) cg::remember(core.projects_dir, kind, std::nullopt);
}

Press::~Press() {
  // No run task may still be talking to the fakes once they close.
  eventually(
      [&] {
        return q("SELECT count(*) FROM runs WHERE status IN ('submitting', 'queued', 'running', 'collecting')") == "0";
      },
      std::chrono::milliseconds(3000));
  // Nor may a task the press left behind (a refusal's follow-up, say) reach the server and the
  // engine beside it, which go before the run-time does.
  rt.stop();
}

void Press::account() {
  share(f.id, std::nullopt);
  sql("DELETE FROM sync_outbox");
  core.sync = engine;
}

quorvella_gen::fal::FalClient Press::client_at(const std::string& base) {
  return quorvella_gen::fal::FalClient::make(rt.executor(), "fal-test-key", {base, base, base, 2s, 5s}).value();
}

quorvella_gen::models::GenSettings Press::picture(const std::string& prompt) {
  quorvella_gen::models::GenSettings s;
  s.prompt = prompt;
  s.model_id = "nano-banana-2";
  s.aspect = "16:9";
  s.count = 1;
  return s;
}

void Press::compose(const quorvella_gen::models::GenSettings& s) {
  auto sent = quorvella_core::api::send_to_generator(core, f.id, s);
  if (!sent) throw std::runtime_error(sent.error().text);
  events();
}

int Press::logged(const std::string& part) const {
  int n = 0;
  for (const auto& line : logs.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::string Press::status(const std::string& run) const {
  return q(fmt::format("SELECT status FROM runs WHERE id = '{}'", run));
}

std::string Press::note(const std::string& run) const {
  return q(fmt::format("SELECT COALESCE(status_note, '') FROM runs WHERE id = '{}'", run));
}

bool Press::eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace quorvella_test
