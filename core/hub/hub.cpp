/*
 * The hub holds just the sending end, from which `subscribe` makes each receiver.
 */
#include "core/hub/hub.hpp"

namespace quorvella_core::hub {

Hub::Hub() : tx_(channel<AppEvent>(capacity)) {}

void Hub::send(AppEvent event) const { tx_.send(std::move(event)); }

Receiver<AppEvent> Hub::subscribe() const { return tx_.subscribe(); }

}  // namespace quorvella_core::hub
