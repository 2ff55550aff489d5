/*
 * Makes sure a command is answered exactly once. Value, error and the destructor all end in
 * deliver, where an atomic flag lets the first answer through. Moving a callback empties its
 * pointer, so destroying the moved-from object sends nothing.
 */
#include "app/platform/dispatcher.hpp"

#include <atomic>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace quorvella_app::platform {

namespace json = quorvella_base::json;

struct PageCallback::Once {
  Deliver deliver;
  std::atomic<bool> answered{false};
};

PageCallback::PageCallback(Deliver deliver) : once_(std::make_shared<Once>()) { once_->deliver = std::move(deliver); }

PageCallback::~PageCallback() {
  if (once_ && !once_->answered.load()) deliver(false, "The command ended without an answer.");
}

void PageCallback::value(const boost::json::value& result) { deliver(true, json::write(result)); }

void PageCallback::error(std::string sentence) { deliver(false, std::move(sentence)); }

void PageCallback::deliver(bool ok, std::string text) {
  // The exchange sets the flag and reads its old value in one step, so of two threads answering
  // together only one passes.
  if (!once_ || once_->answered.exchange(true)) {
    spdlog::warn("bridge: a second answer to one command was ignored");
    return;
  }
  if (!quorvella_base::unicode::is_utf8(text)) text = quorvella_base::unicode::lossy(text);
  once_->deliver(ok, std::move(text));
}

}  // namespace quorvella_app::platform
