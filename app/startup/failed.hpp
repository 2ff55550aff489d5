#pragma once
// The start that could not build the engines: the window goes, the dialog "Quorvella can't
// start" comes, and every answer ends the process with status 1.

#include <filesystem>
#include <functional>
#include <string>

#include "app/platform/shell.hpp"

namespace quorvella_app {

// Shows a folder with the system's tool and waits for it; failures are ignored.
using Opener = std::function<void(const std::filesystem::path&)>;
void open_with_system(const std::filesystem::path& folder);

inline constexpr std::string_view newer_version_text =
    "Your Quorvella data was saved by a newer version of the app. Install the latest Quorvella to open it. "
    "Nothing was changed.";

// The dialog's message for `failure`, given whether "backups" of `data` holds anything.
std::string failure_message(const std::string& failure, const std::filesystem::path& data);

// Returns at once; the answer opens the chosen folder on a thread of its own, then exits with 1.
void startup_failed(platform::Shell& shell, platform::Window& window, platform::Dialogs& dialogs,
                    const std::filesystem::path& data, const std::string& failure, Opener open = open_with_system);

}  // namespace quorvella_app
