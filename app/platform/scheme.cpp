#include "app/platform/scheme.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

namespace quorvella_app::platform {

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  for (const auto& [k, v] : headers) {
    if (same(k, name)) return v;
  }
  return std::nullopt;
}

struct Responder::Once {
  Finish finish;
  SchemeResponse dropped;
  std::atomic<bool> answered{false};
};

Responder::Responder(Finish finish, SchemeResponse dropped) : once_(std::make_shared<Once>()) {
  once_->finish = std::move(finish);
  once_->dropped = std::move(dropped);
}

Responder::~Responder() {
  if (once_ && !once_->answered.load()) {
    spdlog::warn("scheme: a request was dropped without an answer; sending 500");
    respond(std::move(once_->dropped));
  }
}

void Responder::respond(SchemeResponse response) {
  if (!once_ || once_->answered.exchange(true)) {
    spdlog::warn("scheme: a second answer to one request was ignored");
    return;
  }
  once_->finish(std::move(response));
}

}  // namespace quorvella_app::platform
