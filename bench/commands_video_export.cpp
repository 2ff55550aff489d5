// One copy of a video through the page's "export_video" and the dispatcher, as a process of its
// own for commands_video_bench: it opens the film's database, dispatches and waits. Linked with
// the dispatcher and the video room only, so it starts as lightly as cp, its reference; the
// program itself is already running when someone exports.
// g++ 12 reports Asio's coroutine frame as freed by a mismatched delete once it inlines it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "app/commands/dispatch.hpp"
#include "app/commands/table.hpp"
#include "app/platform/state.hpp"
#include "app/startup/core.hpp"
#include "bench/seeded.hpp"
#include "core/api/core.hpp"
#include "core/runtime/runtime.hpp"

namespace quorvella_app::commands {

// This program's table carries the video room only.
const Table& Table::page() {
  static const std::span<const Handler> rooms[] = {videos_handlers};
  static const Table table(page_rows(), rooms);
  return table;
}

}  // namespace quorvella_app::commands

namespace {

namespace api = quorvella_core::api;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace platform = quorvella_app::platform;
namespace qb = quorvella_bench;

// One copy through the dispatcher, as the page asks for it; a failure ends the process badly.
int export_once(const fs::path& folder, const std::string& dest) {
  auto d = qb::opened(folder / "quorvella.db");
  quorvella_core::runtime::Runtime rt;
  auto core = std::make_shared<api::Core>(api::Core{
      d, quorvella_core::hub::Hub(),
      quorvella_core::runs::Runner(d, quorvella_core::runs::Timing{}, rt.executor(), rt.blocking()), nullptr,
      folder / "films", quorvella_core::variants::start(d, 0), false, nullptr, nullptr, &rt});
  platform::State state;
  state.manage(std::make_shared<quorvella_app::Core>(quorvella_app::Core{
      std::make_shared<quorvella_core::hub::Hub>(core->hub), core,
      std::shared_ptr<quorvella_core::runtime::Runtime>(std::shared_ptr<void>(), &rt)}));
  quorvella_app::commands::Dispatcher dispatcher(rt, [&] { return &state; }, quorvella_app::commands::Services{});
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  dispatcher.invoke("export_video", json::object{{"projectId", "prj_1"}, {"videoId", "vid_1"}, {"dest", dest}},
                    platform::Answer([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); }));
  const auto [ok, text] = future.get();
  if (!ok) {
    std::fprintf(stderr, "export_video: %s\n", text.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: commands_video_export FOLDER DEST\n");
    return 2;
  }
  return export_once(argv[1], argv[2]);
}
