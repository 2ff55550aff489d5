#pragma once
// What an account video lacks of its poster and strip, and making them here from the video.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace quorvella_core::db {
class Conn;
}

namespace quorvella_core::blobs {

struct VideoNeeds {
  std::vector<std::string> missing;  // "poster", "strip", in that order
  bool ever_saved = false;           // the account confirmed one of them once
};

// None when the video isn't a playable video of an account film with a folder.
Result<std::optional<VideoNeeds>> video_sizes_needed(const db::Conn& db, std::string_view project, std::string_view hash);
// Makes, places and registers those of `kinds` that are neither here nor known; answers the
// kinds made. One that appeared meanwhile is left as it is.
Result<std::vector<std::string>> make_video_sizes(const db::Conn& db, std::string_view project, std::string_view hash,
                                                  const std::vector<std::string>& kinds);

}  // namespace quorvella_core::blobs
