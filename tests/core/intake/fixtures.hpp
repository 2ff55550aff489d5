#pragma once
// Fixtures of the intake's, the documents' and the added pictures' tests: film folders, patched HEIF
// brands, sparse files and processes that are gone.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvella_test {

// The HEIF file with its major brand replaced.
std::string with_brand(std::string heif, std::string_view brand);
// A file of `size` bytes that holds no data blocks.
std::filesystem::path sparse_file(const std::filesystem::path& path, std::uint64_t size);
// The folders film creation makes for stored pictures: "images", "thumbs", "uploads".
void film_folders(const std::filesystem::path& film_dir);
// No such process, or only its zombie is left.
bool gone(pid_t pid);

}  // namespace quorvella_test
