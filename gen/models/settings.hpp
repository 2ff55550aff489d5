#pragma once
// The composer's settings of one generation and its reference pictures, as plain values.
// Their JSON form is in gen/models/settings_json.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvella_gen::models {

// What a reference picture shows; selects the guidance sentence of the prompt.
enum class RefKind { plain, character, location, look, prop };

std::string_view to_string(RefKind kind);

// The guidance sentence for a reference of that kind, with the name in front; none for plain.
std::optional<std::string> wording_for(RefKind kind, std::string_view name);

// "r_" and the first 12 hexadecimal digits of the BLAKE3 digest of the source's bytes.
std::string ref_id(std::string_view source);

// Where a reference picture comes from: "img:", "up:" or "var:" and a non-empty identifier.
struct Source {
  enum class Kind { image, upload, variant };
  Kind kind;
  std::string id;

  static std::optional<Source> parse(std::string_view source);
  bool operator==(const Source&) const = default;
};

// One reference picture of a generation. Readers derive `id` from `source`; code that moves a
// reference to another source may keep its id.
struct Ref {
  std::string id;
  std::string source;
  RefKind kind = RefKind::plain;
  std::optional<std::string> label;
  std::optional<std::string> role;

  static Ref make(std::string source, RefKind kind);
  bool operator==(const Ref&) const = default;
};

struct VideoSettings {
  std::optional<Ref> start;
  std::optional<Ref> end;
  std::uint32_t duration = 0;  // seconds
  bool sound = false;

  bool operator==(const VideoSettings&) const = default;
};

struct GenSettings {
  std::string prompt;  // as typed
  std::string model_id;
  std::string aspect;  // "16:9" or "auto"
  std::uint32_t count = 0;
  std::vector<Ref> references;
  std::optional<std::string> resolution;  // none: the model's default
  std::optional<VideoSettings> video;     // video runs only

  bool operator==(const GenSettings&) const = default;
};

// Rewrites every "@" + name token of the text to "@" + replacement. A token ends at the end of
// the text or before a character that is not alphanumeric, "_" or "·". Because names may hold
// blanks, a match is kept as it is where one of `live_labels` (the film's labels) is longer and
// matches as a token at the same place: renaming "Mira" leaves "@Mira Jones" alone.
std::string replace_token(std::string_view text, std::string_view name, std::string_view replacement,
                          std::span<const std::string> live_labels = {});

}  // namespace quorvella_gen::models
