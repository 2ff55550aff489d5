#pragma once
// The JSON form of catalogue rows, as the catalogue text holds them and as the page receives
// them, and of prices, which routes carry too. Keys are written in field order; which absent
// values are written as null and which are left out is fixed per key.

#include <string>
#include <vector>

#include "base/json.hpp"
#include "gen/capabilities/model_row.hpp"

namespace quorvella_gen::capabilities {

boost::json::value to_json(const Price& price);
boost::json::value to_json(const PerSecond& rate);
boost::json::value to_json(const AreaPrice& tier);
boost::json::value to_json(const SizeRule& rule);
boost::json::value to_json(const Audio& audio);
boost::json::value to_json(const VideoEndpoint& mode);
boost::json::value to_json(const VideoModes& modes);
boost::json::value to_json(const VideoCaps& caps);
boost::json::value to_json(const ModelRow& row);

// The page's list of models: one compact array, rows in list order.
std::string write_rows(const std::vector<ModelRow>& rows);

}  // namespace quorvella_gen::capabilities

namespace quorvella_base::json {

#define QUORVELLA_GEN_DECODE(T)                                       \
  template <>                                                         \
  struct Decode<quorvella_gen::capabilities::T> {                     \
    static Read<quorvella_gen::capabilities::T> read(const value& v); \
  };
QUORVELLA_GEN_DECODE(DurationType)
QUORVELLA_GEN_DECODE(RefShape)
QUORVELLA_GEN_DECODE(Audio)
QUORVELLA_GEN_DECODE(SizeRule)
QUORVELLA_GEN_DECODE(PerSecond)
QUORVELLA_GEN_DECODE(AreaPrice)
QUORVELLA_GEN_DECODE(Price)
QUORVELLA_GEN_DECODE(VideoEndpoint)
QUORVELLA_GEN_DECODE(VideoModes)
QUORVELLA_GEN_DECODE(VideoCaps)
QUORVELLA_GEN_DECODE(ModelRow)
#undef QUORVELLA_GEN_DECODE

}  // namespace quorvella_base::json
