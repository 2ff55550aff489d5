#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quorvella_app::assets {

// One file of the page's build (ui/dist), zlib-compressed (RFC 1950) into the program.
struct Asset {
  std::string_view path;  // relative to ui/dist, "/" separated: "index.html", "assets/index-….js"
  std::span<const unsigned char> compressed;
  std::size_t size;  // bytes once inflated
  std::string_view content_type;
};

// Every file of the page, in path order.
std::span<const Asset> table();

}  // namespace quorvella_app::assets
