#pragma once
// The one JSON form of the generation settings: command arguments, stored settings texts and
// the records for the page. Objects are read by key or by position; a reference is a bare
// source text or an object, and its "id" is always derived from the source.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "gen/models/settings.hpp"

namespace quorvella_gen::models {

// Keys in field order; absent label and role left out, absent resolution written as null,
// absent video left out.
boost::json::value to_json(RefKind kind);
boost::json::value to_json(const Ref& ref);
boost::json::value to_json(const VideoSettings& video);
boost::json::value to_json(const GenSettings& settings);
boost::json::value to_json(const std::vector<Ref>& refs);

// Compact text; equal records give byte-equal text.
std::string write(const GenSettings& settings);
std::string write(const std::vector<Ref>& refs);

// Stored text: exactly one JSON value with nothing but white space after it.
quorvella_base::json::Read<GenSettings> read_settings(std::string_view text);
quorvella_base::json::Read<std::vector<Ref>> read_refs(std::string_view text);

}  // namespace quorvella_gen::models

namespace quorvella_base::json {

template <>
struct Decode<quorvella_gen::models::RefKind> {
  static Read<quorvella_gen::models::RefKind> read(const value& v);
};

template <>
struct Decode<quorvella_gen::models::Ref> {
  static Read<quorvella_gen::models::Ref> read(const value& v);
};

template <>
struct Decode<quorvella_gen::models::VideoSettings> {
  static Read<quorvella_gen::models::VideoSettings> read(const value& v);
};

template <>
struct Decode<quorvella_gen::models::GenSettings> {
  static Read<quorvella_gen::models::GenSettings> read(const value& v);
};

}  // namespace quorvella_base::json
