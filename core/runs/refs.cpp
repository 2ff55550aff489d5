// The local files behind a run's references and the film's folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "core/blobs/bring_here.hpp"
#include "core/repo/assets.hpp"
#include "core/repo/images.hpp"
#include "core/repo/projects.hpp"
#include "core/repo/uploads.hpp"
#include "core/runs/runner.hpp"
#include "core/store/files.hpp"
#include "core/store/pictures.hpp"

namespace quorvella_core::runs {

namespace fs = std::filesystem;
using quorvella_gen::models::Source;

namespace {

// Up to `most` bytes from the start of the file; fewer when it is shorter.
std::optional<std::vector<std::byte>> head_of(int fd, std::size_t most) {
  std::vector<std::byte> out(most);
  std::size_t at = 0;
  while (at < most) {
    // Each read starts at `at`, so a short read goes on where the last one stopped. A signal that
    // interrupts a read only repeats it.
    const ssize_t n = ::pread(fd, out.data() + at, most - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  // Drops the zero bytes that no read filled when the file ended before `most`; the picture check
  // would otherwise see them as content. An empty file gives an empty vector, not none.
  out.resize(at);
  return out;
}

// Whether the file opens as a picture, its format told by its content. Its start is read, not
// mapped (a file that shrinks under a mapping ends the process when the lost pages are
// touched): a header lies there; a file whose header lies further on is read whole.
bool readable_picture(const fs::path& path) {
  constexpr std::size_t head = 256 * 1024;
  quorvella_base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  // A directory opens read-only without an error too, so the type is checked. Asking the
  // descriptor rather than the path describes the very file that was opened.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  auto bytes = head_of(fd.get(), head);
  if (!bytes || bytes->empty()) return false;
  if (store::dims(*bytes).has_value()) return true;
  // A head shorter than 262,144 bytes was already the whole file, so reading it again could not
  // change the answer. A file of exactly that size is still read once more.
  if (bytes->size() < head) return false;
  auto whole = store::read_file(path);
  return whole && store::dims(whole.value()).has_value();
}

// Lets the variant and image lookups share the string result that uploads give. An error passes
// through unchanged.
Result<std::string> path_of(Result<models::Image> image) {
  if (!image) return std::move(image.error());
  return std::move(image.value().path);
}

}  // namespace

// Checks run from cheap to dear: parse, look up by kind, find the file, open it as a picture.
// Refusals count from 1, so index 0 is named "reference 1".
Result<fs::path> Runner::reference_path(std::string_view project_id, std::size_t index, std::string_view source) const {
  const std::size_t n = index + 1;
  auto parsed = Source::parse(source);
  if (!parsed) return Error::rejected(fmt::format("reference {} is not valid", n));
  // Only a placeholder, since `Result` needs a value or an error; the chosen case overwrites it.
  Result<std::string> found = std::string();
  switch (parsed->kind) {
    case Source::Kind::upload:
      found = repo::uploads::upload_path(db_, project_id, parsed->id);
      break;
    case Source::Kind::variant:
      found = path_of(repo::assets::variant_image(db_, project_id, parsed->id));
      break;
    case Source::Kind::image: {
      // Asked first so that a deleted image gets its own wording. If this lookup itself fails,
      // nothing is refused here and the next lookup decides.
      auto hidden = repo::images::image_hidden(db_, project_id, parsed->id);
      if (hidden && hidden.value()) return Error::rejected(fmt::format("Reference {}'s image was deleted", n));
      found = path_of(repo::images::get_image_in_project(db_, project_id, parsed->id));
      break;
    }
  }
  // The lookup's own error is replaced here, whatever it was, so the caller sees one wording for
  // all three kinds.
  if (!found) return Error::rejected(fmt::format("Reference {} no longer exists", n));
  fs::path path(std::move(found.value()));
  std::error_code ec;
  // With `ec` given, a path that can't be examined counts as absent instead of throwing.
  if (!fs::exists(path, ec)) {
    // The path is returned before the file is there and without the picture check, so success does
    // not prove that the file can be opened yet.
    if (blobs::coming_back(db_, path)) return path;
    return Error::rejected(fmt::format("Reference {}'s file is missing", n));
  }
  if (!readable_picture(path)) return Error::rejected(fmt::format("Reference {} can't be read as an image", n));
  return path;
}

Result<std::vector<fs::path>> Runner::reference_paths(std::string_view project_id,
                                                    const std::vector<quorvella_gen::models::Ref>& refs) const {
  std::vector<fs::path> out;
  out.reserve(refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // Passing `i` makes the refusal name the right reference, and on success `out[i]` belongs to
    // `refs[i]`.
    BOOST_OUTCOME_TRY(auto path, reference_path(project_id, i, refs[i].source));
    out.push_back(std::move(path));
  }
  return out;
}

std::optional<Blocker> Runner::frame_blocker(std::string_view project_id,
                                             const quorvella_gen::models::GenSettings& settings) const {
  if (!settings.video) return std::nullopt;
  // Start is tested before end, so with both missing only "start" is reported. The index 0 goes
  // only into a refusal text that is dropped here.
  if (settings.video->start && !reference_path(project_id, 0, settings.video->start->source)) {
    return Blocker{"start", "Start is missing", {}, {}};
  }
  if (settings.video->end && !reference_path(project_id, 0, settings.video->end->source)) {
    return Blocker{"end", "End is missing", {}, {}};
  }
  return std::nullopt;
}

Result<void> Runner::frame_paths(std::string_view project_id, const quorvella_gen::models::GenSettings& settings) const {
  if (auto missing = frame_blocker(project_id, settings)) return Error::rejected(std::move(missing->text));
  return success();
}

Result<fs::path> Runner::send_path(std::string_view run_id, std::string_view project_id, std::size_t index,
                                   std::string_view source) const {
  auto parsed = Source::parse(source);
  // A source that doesn't parse skips this branch and is refused by `reference_path` below, with
  // its number.
  if (parsed && parsed->kind == Source::Kind::variant) {
    // A failed lookup ends the send here. Only a clear answer that nothing was recorded falls
    // through to the variant's present picture.
    BOOST_OUTCOME_TRY(auto recorded,
                      repo::images::recorded_reference_image(db_, run_id, static_cast<std::int64_t>(index)));
    // The recorded id becomes a source string again, so the picture passes the same deleted,
    // missing and readable checks as any image reference. A recorded id of "7" is looked up as
    // "img:7".
    if (recorded) return reference_path(project_id, index, "img:" + *recorded);
  }
  return reference_path(project_id, index, source);
}

Result<fs::path> Runner::project_dir(std::string_view project_id) const {
  BOOST_OUTCOME_TRY(auto project, repo::projects::get_project(db_, project_id));
  return fs::path(project.dir);
}

}  // namespace quorvella_core::runs
