// One copy of a video through the page's "export_video" and the dispatcher, as a process of its
// own for commands_video_bench: it opens the film's database, dispatches and waits. Linked with
// the dispatcher and the video room only, so it starts as lightly as cp, its reference; the
// program itself is already running when someone exports.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "app/commands/table.hpp"
#include "bench/page_core.hpp"
#include "bench/seeded.hpp"

namespace quorvella_app::commands {

// This program's table carries the video room only.
const Table& Table::page() {
  static const std::span<const Handler> rooms[] = {videos_handlers};
  static const Table table(page_rows(), rooms);
  return table;
}

}  // namespace quorvella_app::commands

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace qb = quorvella_bench;

// One copy through the dispatcher, as the page asks for it; a failure ends the process badly.
int export_once(const fs::path& folder, const std::string& dest) {
  qb::PageCore page(qb::opened(folder / "quorvella.db"), folder / "films");
  const auto [ok, text] =
      page.call("export_video", json::object{{"projectId", "prj_1"}, {"videoId", "vid_1"}, {"dest", dest}});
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
