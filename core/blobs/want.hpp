#pragma once
// A file of a film that the cloud media engine can bring to this computer.

#include <string>
#include <variant>

namespace quorvella_core::blobs {

// The stored picture, upload or video with this content hash.
struct Original {
  std::string hash;
  bool operator==(const Original&) const = default;
};
// A file made from an original: a picture size in decimal ("512"), "thumb", "strip" or "poster".
struct Size {
  std::string of_hash;
  std::string size;
  bool operator==(const Size&) const = default;
};
// A document, by its path relative to the film folder.
struct File {
  std::string rel;
  bool operator==(const File&) const = default;
};

using Want = std::variant<Original, Size, File>;

}  // namespace quorvella_core::blobs
