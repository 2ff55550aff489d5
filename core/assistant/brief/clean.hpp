#pragma once
// What the model wrote for a Brief, without the code fence around it or a short preamble
// before its first heading.

#include <string>
#include <string_view>

namespace quorvella_core::assistant::brief {

std::string clean(std::string_view text);

}  // namespace quorvella_core::assistant::brief
