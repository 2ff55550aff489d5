#pragma once
// People's photos kept on this computer: "people/{user id}.img" beside the account's database,
// downloaded from the server's address once a day at most. The page only ever loads our own
// address for them (`photo_url`), answered from `photo_file`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/text_hash.hpp"
#include "core/db/db.hpp"

namespace quorvella_core::runtime {
class BlockingPool;
}

namespace quorvella_core::sharing {

// The stored photo of that person when a regular file is there; none otherwise.
std::optional<std::filesystem::path> photo_file(const db::Db& db, std::string_view user_id);

// (user id, the server's https address of the photo).
using Faces = std::vector<std::pair<std::string, std::string>>;

// Downloads every photo not fetched in the last day, all at once, each within 5 s and the whole
// within 6 s; what is not done by then writes nothing. Never fails: a photo that can't be had
// keeps the copy stored earlier.
boost::asio::awaitable<void> fetch_photos(db::Db db, runtime::BlockingPool& pool, std::string ca_file, Faces faces);
// The same, then whether each face's photo is here (a regular file), in the faces' order. A face
// whose address is empty is only looked at. Each file is looked at once, a fetched one once more.
boost::asio::awaitable<std::vector<bool>> fetch_photos_here(db::Db db, runtime::BlockingPool& pool,
                                                            std::string ca_file, Faces faces);
// One look at a stored photo: whether a regular file is there, and whether it is younger than a
// day (an unknown time or one in the future is stale). One stat answers both.
struct Look {
  bool here = false;
  bool fresh = false;
};
// Looks already taken, by user id.
using Looks = std::unordered_map<std::string, Look, quorvella_base::TextHash, std::equal_to<>>;

// Looks at these people's photos now, where it is called (blocking), a long list on a few of
// the pool's threads at once. An id that names no file has no look.
Looks look_at_photos(const db::Db& db, runtime::BlockingPool& pool, const std::vector<std::string>& users);

// Likewise for faces borrowed from the caller (a list's records), whose text outlives the call;
// a face in `ahead` (taken during this call, while its list was asked for) isn't looked at again.
using FaceViews = std::vector<std::pair<std::string_view, std::string_view>>;
boost::asio::awaitable<std::vector<bool>> fetch_photos_here(db::Db db, runtime::BlockingPool& pool,
                                                            std::string ca_file, FaceViews faces,
                                                            const Looks* ahead = nullptr);

}  // namespace quorvella_core::sharing
