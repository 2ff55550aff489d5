#pragma once
// The page's own scheme: the page build's files from an asset table, and the raw-byte commands
// as POSTs to "/command/<name>".

#include <memory>
#include <optional>
#include <string_view>

#include "app/platform/scheme.hpp"

namespace quorvella_app::platform {

class Dispatcher;

struct Asset {
  std::string_view bytes;
  std::string_view content_type;
};

// Path ("/index.html", "/assets/entry.js") to the file's bytes; filled by the page build.
class AssetTable {
 public:
  virtual ~AssetTable() = default;
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// Sent with "index.html": the page, inline styles, pictures and media from the media scheme and
// data: addresses, connections to the page's own scheme (the command channel) and the media scheme.
extern const std::string_view content_security_policy;

// The page scheme's handler. A missing dispatcher answers commands with 503.
SchemeHandler page_handler(std::shared_ptr<const AssetTable> assets, std::shared_ptr<Dispatcher> dispatcher);

}  // namespace quorvella_app::platform
