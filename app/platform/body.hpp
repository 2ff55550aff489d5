#pragma once
// A request body read from the web view without blocking the main thread.

#include <cstddef>
#include <functional>
#include <optional>

#include "app/platform/scheme.hpp"

typedef struct _GInputStream GInputStream;

namespace quorvella_app::platform {

// The most a command's body holds (a document's limit); one byte more is read, so the command
// refuses it by its size.
inline constexpr std::size_t body_cap = std::size_t{50} << 20;

// Reads `stream` (none: an empty body), taking the caller's reference to it (the one the web
// view's request hands over), through GIO's asynchronous reads, so blocking streams are
// read on its worker threads, and calls `done` on the main thread with at most `cap` + 1 bytes,
// or with none when a read failed: a body cut short is never handed on as whole.
void read_body(GInputStream* stream, std::function<void(std::optional<Bytes>)> done, std::size_t cap = body_cap);

}  // namespace quorvella_app::platform
