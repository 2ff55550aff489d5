// The local files behind a run's references and the film's folder.

#include <system_error>

#include <fmt/format.h>

#include "core/blobs/bring_back.hpp"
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

// Whether the file opens as a picture, its format told by its content. The file is read, not
// mapped: a file that shrinks under a mapping ends the process when the lost pages are touched.
bool readable_picture(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  auto bytes = store::read_file(path);
  return bytes && !bytes.value().empty() && store::dims(bytes.value()).has_value();
}

Result<std::string> path_of(Result<models::Image> image) {
  if (!image) return std::move(image.error());
  return std::move(image.value().path);
}

// A look-up that found nothing the reference can still use; database failures are passed on.
bool gone(const Error& e) { return !e.is(Error::Kind::Db); }

}  // namespace

Result<fs::path> Runner::reference_path(std::string_view project_id, std::size_t index, std::string_view source) const {
  const std::size_t n = index + 1;
  auto parsed = Source::parse(source);
  if (!parsed) return Error::rejected(fmt::format("reference {} is not valid", n));
  Result<std::string> found = std::string();
  switch (parsed->kind) {
    case Source::Kind::upload:
      found = repo::uploads::upload_path(db_, project_id, parsed->id);
      break;
    case Source::Kind::variant:
      found = path_of(repo::assets::variant_image(db_, project_id, parsed->id));
      break;
    case Source::Kind::image: {
      auto hidden = repo::images::image_hidden(db_, project_id, parsed->id);
      if (hidden && hidden.value()) return Error::rejected(fmt::format("Reference {}'s image was deleted", n));
      found = path_of(repo::images::get_image_in_project(db_, project_id, parsed->id));
      break;
    }
  }
  if (!found) {
    if (!gone(found.error())) return std::move(found.error());
    return Error::rejected(fmt::format("Reference {} no longer exists", n));
  }
  fs::path path(std::move(found.value()));
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (blobs::coming_back(path)) return path;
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
    BOOST_OUTCOME_TRY(auto path, reference_path(project_id, i, refs[i].source));
    out.push_back(std::move(path));
  }
  return out;
}

std::optional<Blocker> Runner::frame_blocker(std::string_view project_id,
                                             const quorvella_gen::models::GenSettings& settings) const {
  if (!settings.video) return std::nullopt;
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
  if (parsed && parsed->kind == Source::Kind::variant) {
    BOOST_OUTCOME_TRY(auto recorded,
                      repo::images::recorded_reference_image(db_, run_id, static_cast<std::int64_t>(index)));
    if (recorded) return reference_path(project_id, index, "img:" + *recorded);
  }
  return reference_path(project_id, index, source);
}

Result<fs::path> Runner::project_dir(std::string_view project_id) const {
  BOOST_OUTCOME_TRY(auto project, repo::projects::get_project(db_, project_id));
  return fs::path(project.dir);
}

}  // namespace quorvella_core::runs
