/*
 * Answers the page scheme's requests. A POST under the command prefix goes to the dispatcher, and
 * its answer may come after the handler has returned; GET and HEAD are looked up in the asset
 * table and answered at once. Other methods get 405, and a path the table lacks, or a missing
 * table, gets 404. The handler shares ownership of the table and the dispatcher, so both live as
 * long as it does.
 */
#include "app/platform/assets.hpp"

#include <string>
#include <utility>

#include "app/platform/dispatcher.hpp"

namespace quorvella_app::platform {

const std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' quorvella: data:; media-src 'self' quorvella: blob:; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self' quorvella:";

namespace {

constexpr std::string_view command_prefix = "/command/";

SchemeResponse text(int status, std::string body) {
  return SchemeResponse{.status = status, .content_type = "text/plain; charset=utf-8", .headers = {}, .body = std::move(body)};
}

}  // namespace

SchemeHandler page_handler(std::shared_ptr<const AssetTable> assets, std::shared_ptr<Dispatcher> dispatcher) {
  return [assets = std::move(assets), dispatcher = std::move(dispatcher)](SchemeRequest request, Responder responder) {
    if (request.method == "POST" && request.path.starts_with(command_prefix)) {
      if (!dispatcher) {
        responder.respond(text(503, "The program isn't ready yet."));
        return;
      }
      // The prefix is 9 characters long, so "/command/save" leaves "save".
      const std::string command = request.path.substr(command_prefix.size());
      // The callback is kept in a std::function, which must be copyable; holding the responder
      // through a shared pointer makes the lambda so, and keeps the responder alive until the
      // answer comes.
      auto shared = std::make_shared<Responder>(std::move(responder));
      dispatcher->invoke_bytes(command, request.headers, std::move(request.body),
                               PageCallback([shared](bool ok, std::string body) {
                                 if (ok) {
                                   shared->respond(SchemeResponse{.status = 200,
                                                                  .content_type = "application/json",
                                                                  .headers = {},
                                                                  .body = std::move(body)});
                                 } else {
                                   shared->respond(text(400, std::move(body)));
                                 }
                               }));
      return;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      responder.respond(text(405, {}));
      return;
    }
    // An empty path and "/" both become "/index.html" before the lookup, so the policy check
    // below, which compares this path and not the request's, covers all three spellings.
    const std::string path = request.path.empty() || request.path == "/" ? "/index.html" : request.path;
    const std::optional<Asset> asset = assets ? assets->find(path) : std::nullopt;
    if (!asset) {
      responder.respond(text(404, {}));
      return;
    }
    // The asset holds only views, so the type and the bytes are copied into strings the response
    // owns.
    SchemeResponse r{.status = 200, .content_type = std::string(asset->content_type), .headers = {}, .body = std::string(asset->bytes)};
    r.headers.emplace_back("Cache-Control", "no-cache");
    if (path == "/index.html") r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
    responder.respond(std::move(r));
  };
}

}  // namespace quorvella_app::platform
