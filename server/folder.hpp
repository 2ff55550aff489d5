#pragma once
// The server's folder: its lock (one server a folder) and the files it keeps there, written
// whole (a temporary file beside, flushed, renamed) and, for keys, readable by the owner only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace quorvella_server::folder {

template <class T>
using Outcome = quorvella_base::Outcome<T, quorvella_base::IoError>;

// The folder made if need be and locked for as long as the returned descriptor stays open; a
// folder another server holds is refused.
Outcome<int> lock(const std::filesystem::path& dir);

// The file's text; none when it isn't there.
Outcome<std::optional<std::string>> read(const std::filesystem::path& file);
// The file's text, or, when it isn't there yet, `make`'s, written first.
Outcome<std::string> kept(const std::filesystem::path& file, bool secret, const std::function<Outcome<std::string>()>& make);

Outcome<void> write_whole(const std::filesystem::path& file, const std::string& text, bool secret);

}  // namespace quorvella_server::folder
