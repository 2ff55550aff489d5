#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace quorvella_test {

namespace {
using Sink = spdlog::sinks::ringbuffer_sink_mt;

// One sink on the default logger hands every record to the captures alive. Captures join and
// leave its list under its lock, so none changes the logger's own sinks while another thread
// (a run-time worker finishing a request) logs through them.
class Forward : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void join(std::shared_ptr<Sink> sink) {
    std::lock_guard<std::mutex> hold(mutex_);
    captures_.push_back(std::move(sink));
  }
  void leave(const std::shared_ptr<Sink>& sink) {
    std::lock_guard<std::mutex> hold(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), sink), captures_.end());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (const auto& sink : captures_) sink->log(msg);
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<Sink>> captures_;
};

const std::shared_ptr<Forward>& forward() {
  static const auto sink = std::make_shared<Forward>();
  return sink;
}

// On the logger before main, while no other thread runs; again only if a test replaced the logger.
void install() {
  auto& sinks = spdlog::default_logger()->sinks();
  if (std::find(sinks.begin(), sinks.end(), forward()) == sinks.end()) sinks.push_back(forward());
}
[[maybe_unused]] const bool installed = (install(), true);
}  // namespace

LogCapture::LogCapture() {
  install();
  auto sink = std::make_shared<Sink>(10000);
  sink->set_pattern("%l: %v");
  spdlog::default_logger()->set_level(spdlog::level::trace);
  forward()->join(sink);
  sink_ = sink;
}

LogCapture::~LogCapture() { forward()->leave(std::static_pointer_cast<Sink>(sink_)); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out = std::static_pointer_cast<Sink>(sink_)->last_formatted();
  for (std::string& line : out) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return out;
}

int LogCapture::count(const std::string& message) const {
  int n = 0;
  for (const auto& raw : std::static_pointer_cast<Sink>(sink_)->last_raw()) {
    if (std::string_view(raw.payload.data(), raw.payload.size()) == message) ++n;
  }
  return n;
}

}  // namespace quorvella_test
