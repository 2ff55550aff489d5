/*
 * Answers the page's file requests from the compressed table built into the program. A request
 * path is matched to a table entry, and its bytes are inflated under a lock the first time and
 * taken from the kept map afterwards. One shared instance serves all callers, so they share that
 * map too.
 */
#include "app/assets/embedded.hpp"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "app/assets/assets.hpp"

namespace quorvella_app::assets {

namespace {

class Embedded final : public platform::AssetTable {
 public:
  std::optional<platform::Asset> find(std::string_view path) const override {
    // "/index.html" looks up "index.html"; the same path without its leading slash finds nothing.
    if (!path.starts_with('/')) return std::nullopt;
    const std::string_view name = path.substr(1);
    const auto files = table();
    const auto it = std::ranges::find(files, name, &Asset::path);
    if (it == files.end()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto kept = inflated_.find(it->path);
    if (kept == inflated_.end()) {
      std::string bytes(it->size, '\0');
      // Goes in as the buffer's room and comes back as the bytes written, so a stream that
      // inflates short of the listed size is refused too.
      uLongf length = static_cast<uLongf>(bytes.size());
      const int rc = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, it->compressed.data(),
                                static_cast<uLong>(it->compressed.size()));
      if (rc != Z_OK || length != it->size) {
        spdlog::error("page: the embedded {} is damaged (zlib {})", it->path, rc);
        return std::nullopt;
      }
      kept = inflated_.emplace(it->path, std::move(bytes)).first;
    }
    return platform::Asset{kept->second, it->content_type};
  }

 private:
  mutable std::mutex mutex_;
  // Node-based, so the bytes handed out stay where they are as more files are inflated.
  mutable std::map<std::string_view, std::string> inflated_;
};

}  // namespace

std::shared_ptr<const platform::AssetTable> embedded() {
  static const auto table = std::make_shared<const Embedded>();
  return table;
}

}  // namespace quorvella_app::assets
