/*
 * Turns each scheme request into a `MediaJob` and chooses the thread that answers it. The returned
 * handler looks up the shared core, moves the path, headers of interest and responder into the
 * job, then hands it to the pool or to a thread of its own. The only reading done on the calling
 * thread is the check for a missing video.
 */
#include "app/startup/media_scheme.hpp"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/variants/answers.hpp"

namespace quorvella_app {

namespace fs = std::filesystem;

namespace {

// A value holding anything but visible ASCII and tabs counts as absent.
std::optional<std::string> usable(const platform::Headers& headers, std::string_view name) {
  auto value = platform::header(headers, name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    // This also drops line breaks, which matters because the origin is written back into an answer
    // header. An empty value passes and counts as present.
    if (b != '\t' && (b < 32 || b > 126)) return std::nullopt;
  }
  return std::string(*value);
}

// A video by its extension, under the films folder, that is not on this computer.
bool missing_video(const MediaCore& core, const std::string& path) {
  // Without cloud media there is no download to wait for, so the pool can answer at once.
  if (!core.media || quorvella_core::variants::parse_route(path)) return false;
  auto file = film_file(core.films, path);
  // A path that doesn't resolve goes to the pool too, where `answer` resolves it again and picks
  // the error status.
  if (!file || !quorvella_core::variants::is_video(file.value())) return false;
  std::error_code ec;
  return !fs::is_regular_file(file.value(), ec);
}

}  // namespace

platform::SchemeHandler media_handler(std::function<platform::State*()> state, MediaThreads threads) {
  return [state = std::move(state), threads = std::move(threads)](platform::SchemeRequest request,
                                                                  platform::Responder responder) {
    std::string origin = usable(request.headers, "origin").value_or("*");
    platform::State* shared = state ? state() : nullptr;
    std::shared_ptr<const MediaCore> core = shared != nullptr ? shared->get<MediaCore>() : nullptr;
    if (!core) {
      responder.respond(empty_answer(503, std::move(origin)));
      return;
    }
    // `shared` can't be null here, since the core came from it. The path must be tested before the
    // next statement moves it away.
    std::shared_ptr<const AccountPhoto> account = is_photo(request.path) ? shared->get<AccountPhoto>() : nullptr;
    auto job = std::make_unique<MediaJob>(MediaJob{.path = std::move(request.path),
                                                   .range = usable(request.headers, "range"),
                                                   .origin = std::move(origin),
                                                   .core = std::move(core),
                                                   .account = std::move(account),
                                                   .responder = std::move(responder)});
    // This only picks the thread: if the file comes or goes afterwards, the job still looks for
    // itself when it runs.
    if (missing_video(*job->core, job->path)) {
      read_apart(std::move(job), threads.start);
    } else {
      threads.pool(std::move(job));
    }
  };
}

}  // namespace quorvella_app
