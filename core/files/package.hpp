#pragma once
// The parts of an Office Open XML package (xlsx, xlsb): the main part and the relationships
// that name the sheets and shared strings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/zip.hpp"

namespace quorvella_core::files::package {

struct Relationship {
  std::string id;
  std::string type;    // its URI; compare the end with `is_type`
  std::string target;  // a member name, resolved against the part that names it
};

// The main document's member name, or `fallback` when the package names none.
std::string main_part(const zip::Archive& archive, const std::string& fallback);

// The relationships of `part` (from its "_rels/<name>.rels"); none listed when it has none.
std::vector<Relationship> relationships(const zip::Archive& archive, const std::string& part);

// Whether a relationship type URI ends with "/" and `name` ("worksheet", "sharedStrings", ...).
bool is_type(const Relationship& r, std::string_view name);

// UTF-16LE code units as UTF-8, U+FFFD for each unpaired surrogate.
std::string utf16le(std::string_view bytes);

// Raw XML attribute or text with its references resolved.
std::string resolved(std::string_view raw);

}  // namespace quorvella_core::files::package
