#pragma once
// The page commands against the local API server in memory: the commands' real core with a sync
// engine whose requests go to the server over Ann's token (Ann signed in here, Ben a user of the
// server), the members and workspace memories emptied around each test.

#include <memory>
#include <string>

#include "server/server.hpp"
#include "tests/app/commands/fixture.hpp"
#include "tests/fakes/service_engine.hpp"

namespace quorvella_test {

inline constexpr const char* ann_id = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr const char* ben_id = "bbbbbbbb-0000-4000-8000-000000000002";

class Cloud : public Commands {
 public:
  Cloud();
  ~Cloud() override;

  // A film of Ann's account with her role (none: her own), known to the server as hers.
  std::string account_film(const std::string& name, const char* role = nullptr);
  // An engine whose requests reach nothing: a port nobody listens on.
  std::shared_ptr<ServiceEngine> unreachable();

  std::unique_ptr<quorvella_server::Server> server;
  std::shared_ptr<ServerToken> token;
  std::shared_ptr<ServiceEngine> engine;
};

}  // namespace quorvella_test
