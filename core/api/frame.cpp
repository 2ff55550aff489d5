/*
 * Holds the checks, announcements and small helpers that the façade's operations share. A guard
 * gives back success or a sentence, and the operation returns that sentence before it writes
 * anything. The announcers send events on core.hub and return nothing, so they belong after the
 * change is stored: a page that reloads on the event then reads the new state.
 */
#include "core/api/frame.hpp"

#include "base/unicode.hpp"
#include "core/added/added.hpp"
#include "core/authors/authors.hpp"
#include "core/db/db.hpp"
#include "core/repo/chats.hpp"
#include "core/repo/videos.hpp"
#include "core/sharing/rights.hpp"

namespace quorvella_core::api {

namespace ev = hub::events;

Answer<void> may_edit(const Core& core, std::string_view project_id) {
  return answer(sharing::may_edit(core.db, project_id));
}

Answer<void> may_edit_run(const Core& core, std::string_view run_id) {
  // The outer result and the inner optional mean different things: a failed read refuses, while an
  // empty optional is a run that doesn't exist, which passes.
  auto film = core.db.read()->query_optional<std::string>("SELECT project_id FROM runs WHERE id = ?1", run_id);
  if (!film) return as_sentence(std::move(film).error());
  if (!film.value()) return quorvella_base::outcome::success();
  return may_edit(core, *film.value());
}

Answer<void> may_edit_chat(const Core& core, std::string_view chat_id) {
  auto chat = repo::chats::get_chat(core.db, chat_id);
  if (!chat) {
    // Only a chat that isn't there passes; the operation meets it itself.
    if (chat.error().kind() == Error::Kind::NotFound) return quorvella_base::outcome::success();
    return as_sentence(std::move(chat).error());
  }
  return may_edit(core, chat.value().project_id);
}

void assets_changed(const Core& core, std::string_view project_id, bool generator_changed) {
  core.hub.send(ev::AssetsChanged{std::string(project_id)});
  if (generator_changed) core.hub.send(ev::GeneratorChanged{std::string(project_id)});
}

void video_changed(const Core& core, std::string_view project_id, std::string_view video_id) {
  core.hub.send(ev::VideoChanged{std::string(project_id), std::string(video_id)});
}

void notes_changed(const Core& core, std::string_view project_id) {
  core.hub.send(ev::CanvasChanged{std::string(project_id), std::nullopt, std::nullopt, std::string(sync::you),
                                  std::nullopt});
  core.hub.send(ev::NotificationsChanged{});
}

void deleted_or_restored(const Core& core, std::string_view project_id, std::span<const std::string> run_ids) {
  for (const std::string& run : run_ids) {
    auto media = repo::videos::get_run_media(core.db, run);
    // A failed media read takes the picture branch, so one event goes out for each run id whatever
    // the read gives.
    if (media && media.value() == "video")
      core.hub.send(ev::VideoRunChanged{std::string(project_id), run});
    else
      core.hub.send(ev::RunChanged{std::string(project_id), run});
  }
  core.hub.send(hub::AppEvent::canvases(std::string(project_id)));
  core.hub.send(ev::ScenesChanged{std::string(project_id)});
}

void added_events(const Core& core, std::string_view project_id, const added::Inserted& outcome) {
  if (!outcome.run_id) return;
  core.hub.send(ev::RunChanged{std::string(project_id), *outcome.run_id});
  core.hub.send(ev::ScenesChanged{std::string(project_id)});
  core.hub.send(hub::AppEvent::canvases(std::string(project_id)));
}

std::string author(const Core& core) {
  auto name = authors::name(*core.db.read(), std::nullopt);
  return name ? std::move(name).value() : std::string("you");
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // A value outside 0 to 15, so a bad character can't be taken for the digit 0.
  return -1;
}

}  // namespace

std::string unpercent(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the sign. In "5%2" the sign is at 1, and 1 + 2 is not below the
    // length 3, so it stays as text.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%C3" gives 12 * 16 + 3 = 195, a single byte. "%C3%A9" is two bytes of one letter, so
        // UTF-8 is read only after the loop.
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return quorvella_base::unicode::lossy(bytes);
}

}  // namespace quorvella_core::api
