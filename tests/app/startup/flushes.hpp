#pragma once
// How many `flush` events a hub receiver has had since it was last read.

#include <variant>

#include "core/hub/hub.hpp"

namespace quorvella_test {

inline int flushes(quorvella_core::hub::Receiver<quorvella_core::hub::AppEvent>& rx) {
  int n = 0;
  while (auto got = rx.try_recv()) {
    if (const auto* e = std::get_if<quorvella_core::hub::AppEvent>(&*got); e != nullptr && e->type() == "flush") ++n;
  }
  return n;
}

}  // namespace quorvella_test
