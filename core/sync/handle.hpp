#pragma once
// The handle of the running sync engine: its authenticated request, its wake-up (the loop's
// poke signal), the doorbell's state and the film room's wish, what the doorbell asks the
// engine, and a developer build's stand-in server. Copies share all of them.

#include <cstdint>
#include <memory>
#include <string>

#include "core/sync/signal.hpp"

namespace quorvella_core::routing {
class Requester;
}
namespace quorvella_core::sync::live {
struct Live;
}
namespace quorvella_core::sync::film {
class FilmLive;
}
namespace quorvella_core::sync::fake {
class FakeServer;
}

namespace quorvella_core::sync::worker {

// What the doorbell asks the engine about news from the server. Both read the database and block;
// the doorbell runs `behind` on the blocking pool and `people_changed` on its own task.
class News {
 public:
  virtual ~News() = default;
  // Whether the film (the account's own stream for "") must be pulled to reach `head`; true
  // whenever it can't tell.
  virtual bool behind(const std::string& project, std::int64_t head) = 0;
  virtual void people_changed(const std::string& project) = 0;
};

struct Handle {
  std::shared_ptr<routing::Requester> engine;
  std::shared_ptr<News> news;
  Signal wake;  // the loop's poke signal: a full pass soon
  std::shared_ptr<live::Live> live;
  std::shared_ptr<film::FilmLive> film;
  // The stand-in the engine asks instead of the API server; none but in a developer's setup.
  std::shared_ptr<fake::FakeServer> fake{};

  // Asks the loop for a full pass now, and the doorbell to check its socket. Returns at once.
  void poke() const;
};

}  // namespace quorvella_core::sync::worker
