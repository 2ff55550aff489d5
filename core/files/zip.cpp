/*
 * Opens an in-memory ZIP through libzip and inflates its members in pieces of at most 64 KiB. An
 * `Archive` owns one libzip handle through `State`, and `read` is `stream` with a callback that
 * never stops it.
 */
#include "core/files/zip.hpp"

#include <zip.h>

namespace quorvella_core::files::zip {

struct Archive::State {
  ::zip_t* archive = nullptr;
  // Discarding also releases the source that the archive took over when it opened.
  ~State() {
    if (archive) zip_discard(archive);
  }
};

Archive::Archive(std::unique_ptr<State> s) : state_(std::move(s)) {}
Archive::~Archive() = default;
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;

std::optional<Archive> Archive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip neither copies nor frees it.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return std::nullopt;
  zip_error_init(&error);
  ::zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // A failed open leaves the source with the caller; after a successful one, freeing it here
    // would release it twice.
    zip_source_free(source);
    return std::nullopt;
  }
  auto state = std::make_unique<State>();
  state->archive = archive;
  return Archive(std::move(state));
}

// Index 0 is a valid member, and a missing one gives -1.
bool Archive::has(const std::string& name) const { return zip_name_locate(state_->archive, name.c_str(), 0) >= 0; }

bool Archive::stream(const std::string& name, std::string& into, const std::function<bool()>& more,
                     std::size_t limit) const {
  zip_file_t* file = zip_fopen(state_->archive, name.c_str(), 0);
  if (!file) return false;
  constexpr std::size_t piece = 64 * 1024;
  bool ok = true;
  // The limit counts bytes already in `into`, too.
  while (into.size() < limit) {
    const std::size_t want = std::min(piece, limit - into.size());
    const std::size_t at = into.size();
    into.resize(at + want);
    const zip_int64_t got = zip_fread(file, into.data() + at, want);
    if (got < 0) {
      into.resize(at);
      ok = false;
      break;
    }
    // Drops the unfilled tail of the piece, so `more` sees only inflated bytes.
    into.resize(at + static_cast<std::size_t>(got));
    if (got == 0 || !more()) break;
  }
  zip_fclose(file);
  return ok;
}

std::optional<Archive::Member> Archive::read(const std::string& name, std::size_t limit) const {
  Member m;
  // One byte past the limit tells a member that fits from one that was cut.
  if (!stream(name, m.bytes, [] { return true; }, limit + 1)) return std::nullopt;
  // With a limit of 10, a 12-byte member arrives as 11 bytes and is cut to 10; a 10-byte one stays
  // whole.
  if (m.bytes.size() > limit) {
    m.bytes.resize(limit);
    m.cut = true;
  }
  return m;
}

}  // namespace quorvella_core::files::zip
