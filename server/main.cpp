// quorvella-server: the local API server for a person's own use, keeping its state in
// $XDG_DATA_HOME/quorvella-server (or the folder given) until it is stopped (SIGINT or SIGTERM).
//   quorvella-server [--port N] [--folder DIR]

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include <spdlog/spdlog.h>

#include "server/server.hpp"

int main(int argc, char** argv) {
  quorvella_server::Options options;
  options.folder = quorvella_server::default_folder();
  options.threads = 4;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      std::string_view n = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), port);
      if (ec != std::errc() || end != n.data() + n.size() || port > 65535) {
        std::fprintf(stderr, "quorvella-server: not a port: %.*s\n", static_cast<int>(n.size()), n.data());
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--folder" && i + 1 < argc) {
      options.folder = std::filesystem::path(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: quorvella-server [--port N] [--folder DIR]\n");
      return 2;
    }
  }
  // The signals are taken by this thread alone, before the server's threads start.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = quorvella_server::Server::start(options);
  if (!server) {
    spdlog::error("server: {}", server.error());
    return 1;
  }
  spdlog::info("server: {} (CA {})", server.value()->base(), server.value()->ca_file().string());
  int got = 0;
  sigwait(&stop, &got);
  spdlog::info("server: stopping");
  return 0;
}
