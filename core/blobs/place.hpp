#pragma once
// Putting a brought file in its place and recording it. A film folder's file is never written
// over: a file already there wins.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/blobs/want.hpp"
#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::blobs {

// True when `tmp` now stands at `dest` (a hard link, else a rename that never replaces); false
// when a file was there already. A kept folder's refusal is the error. The caller removes `tmp`.
Result<bool> place_new(const std::filesystem::path& tmp, const std::filesystem::path& dest);
// Records a brought file as here and saved (the account holds it); a row already there keeps
// what it said of the file and is marked here. A destination outside the film folder writes
// nothing.
Result<void> fetched(const db::Conn& db, std::string_view project, const Want& want, const std::filesystem::path& dest,
                     std::string_view hash, std::uint64_t bytes, std::string_view mime);
// The file is no longer here.
Result<void> set_gone(const db::Conn& db, std::string_view project, std::string_view rel);

}  // namespace quorvella_core::blobs
