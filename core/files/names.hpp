#pragma once
// What kind of document a file is, from its name and then its content, the refusals of files
// that aren't documents, and the names documents are shown and stored under.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace quorvella_core::files {

inline constexpr std::uint64_t max_bytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t max_name = 120;            // characters

// "pdf", "docx", "fdx", "fountain", "text", "sheet" or "image"; an extension the table knows
// decides whatever the content.
std::optional<std::string> kind_of(std::string_view name, std::span<const std::byte> bytes);
// "Can't read {} files yet. ..." naming the extension as written, or "this kind of".
Error unsupported(std::string_view name);
// "That file is {} MB; the limit is 50 MB", the size in MiB rounded up.
Error too_big(std::uint64_t size);
// The name's last component with anything but letters, numbers, space, "-", "." and "_"
// replaced by "_", trimmed, without leading dots, at most 120 characters; "file" when empty.
std::string safe_name(std::string_view name);
// A new name as renaming keeps it: "/", ":" and "\" dropped, trimmed; 1 to 120 characters or
// "Give the file a name (up to 120 characters)".
Result<std::string> clean_rename(std::string_view name);
// The last component of a path-like name, decoded leniently; none for "", "/", "..".
std::optional<std::string> last_component(std::string_view name);
// The longest start of `text`, cut between characters, of at most `bytes` bytes.
std::string_view cut_to_bytes(std::string_view text, std::size_t bytes);

}  // namespace quorvella_core::files
