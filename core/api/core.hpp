#pragma once
// The shared core context behind every page command, and the answer every command gives: its
// value or one sentence for the person.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "core/assistant/runtime/assistant.hpp"
#include "core/blobs/media.hpp"
#include "core/db/db.hpp"
#include "core/hub/hub.hpp"
#include "core/runs/runner.hpp"
#include "core/sync/handle.hpp"
#include "core/variants/pool.hpp"

namespace quorvella_core::sync::worker {
class Service;
}
namespace quorvella_core::runtime {
class Runtime;
}

namespace quorvella_core::api {

// Built once by the composition root; every command works on its own copy, which shares every
// handle with the others.
struct Core {
  db::Db db;
  hub::Hub hub;
  runs::Runner runner;
  std::shared_ptr<assistant::runtime::Assistant> assistant;
  std::filesystem::path projects_dir;
  variants::Pool variants_pool;
  bool dev = false;
  // The sync engine's request, status and wake-up; null with sync off. It runs signed out too,
  // waiting for a session: `signed_in` tells.
  std::shared_ptr<sync::worker::Service> sync;
  std::shared_ptr<blobs::Media> cloud_media;  // null when there is none
  // The run-time whose workers the service's answers are awaited on; none: every press is offline.
  runtime::Runtime* runtime = nullptr;
  // The running engine's presence wishes, doorbell and a developer's stand-in server; none while
  // `sync` is null.
  std::optional<sync::worker::Handle> handle{};
  // The extra CA the program trusts beside the system's, for the people's photos; empty: none.
  std::string ca_file{};
};

// Whether the account's server is there to ask: a sync engine with someone signed in.
bool signed_in(const Core& core);

// The one sentence the page shows for a failure.
struct Sentence {
  std::string text;
  bool operator==(const Sentence&) const = default;
};

// The value, or the sentence.
template <class T>
using Answer = quorvella_base::Outcome<T, Sentence>;

}  // namespace quorvella_core::api
