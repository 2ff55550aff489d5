/*
 * Asks GIO to trash the path and turns a GError into plain text, freeing both GLib objects on the
 * way, so an empty result means success.
 */
#include "app/platform/trash.hpp"

#include <gio/gio.h>

namespace quorvella_app::platform {

std::optional<std::string> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return std::nullopt;
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace quorvella_app::platform
