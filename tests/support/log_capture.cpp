#include "tests/support/log_capture.hpp"

#include <algorithm>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace quorvella_test {

namespace {
using Sink = spdlog::sinks::ringbuffer_sink_mt;
}

LogCapture::LogCapture() {
  auto sink = std::make_shared<Sink>(10000);
  sink->set_pattern("%l: %v");
  spdlog::default_logger()->sinks().push_back(sink);
  spdlog::default_logger()->set_level(spdlog::level::trace);
  sink_ = sink;
}

LogCapture::~LogCapture() {
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), std::static_pointer_cast<Sink>(sink_)), sinks.end());
}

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
