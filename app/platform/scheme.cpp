#include "app/platform/scheme.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

#include "base/ascii.hpp"

namespace quorvella_app::platform {

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (quorvella_base::ascii::equal_nocase(k, name)) return v;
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
