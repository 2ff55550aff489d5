// The application's own commands, which need no core and so answer also before it is built:
// the logs folder shown in the file manager, and the check mark of "Show cursors" kept in line
// with the page. Both run on a run-time worker without an origin. (`flushed` is start.cpp's.)

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/commands/command.hpp"
#include "app/platform/folders.hpp"
#include "app/platform/opener.hpp"
#include "app/platform/shell.hpp"
#include "core/api/sentence.hpp"

namespace quorvella_app::commands {

namespace app_room {
namespace {

namespace fs = std::filesystem;
namespace outcome = quorvella_base::outcome;
using quorvella_core::Error;

// The folder made with its parents, then shown; the opener is not waited for. A folder that
// can't be made, or nothing to show it with, is the sentence for that failure, logged.
asio::awaitable<JsonAnswer> show_logs(Args&, Ctx& ctx) {
  const fs::path folder = platform::logs_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    co_return outcome::failure(api::Sentence{
        api::sentence_for(Error(quorvella_base::IoError::from_errno(ec.value(), "couldn't make " + folder.string())))});
  std::shared_ptr<platform::Opener> opener = ctx.services.opener;
  auto opened = opener ? opener->open(folder.string())
                        : quorvella_base::Outcome<void, std::string>(outcome::failure(std::string("nothing opens folders here")));
  if (!opened)
    co_return outcome::failure(
        api::Sentence{api::sentence_for(Error::other("couldn't show " + folder.string() + ": " + opened.error()))});
  co_return outcome::success(boost::json::value(nullptr));
}

// The mark only: the "show-cursors" event is the menu's own, when the person chooses the item.
asio::awaitable<JsonAnswer> show_cursors_menu(Args& a, Ctx& ctx) {
  auto on = a.need<bool>("on");
  if (!a) co_return a.refusal();
  if (ctx.services.with_menu) {
    ctx.services.with_menu([on](platform::Menu& menu) { menu.set_checked("show_cursors", on); });
  }
  co_return outcome::success(boost::json::value(nullptr));
}

constexpr Handler rows[] = {
    {"show_logs", nullptr, show_logs},
    {"show_cursors_menu", nullptr, show_cursors_menu},
};

}  // namespace
}  // namespace app_room

const std::span<const Handler> app_handlers = app_room::rows;

}  // namespace quorvella_app::commands
