#pragma once
// The routing table's JSON form: read by key or by position with unknown keys skipped and null
// only where a field may be absent; written in declared order, maps in key order.

#include "base/json.hpp"
#include "gen/routes/routes.hpp"

namespace quorvella_gen::routes {

boost::json::value to_json(const MagnificSpec& spec);
boost::json::value to_json(const MagnificVideoMode& mode);
boost::json::value to_json(const MagnificVideoSpec& spec);
boost::json::value to_json(const Route& route);
boost::json::value to_json(const Policy& policy);
boost::json::value to_json(const RouteTable& table);

}  // namespace quorvella_gen::routes

namespace quorvella_base::json {

#define QUORVELLA_ROUTES_DECODE(T)                               \
  template <>                                                    \
  struct Decode<quorvella_gen::routes::T> {                      \
    static Read<quorvella_gen::routes::T> read(const value& v); \
  };
QUORVELLA_ROUTES_DECODE(ReferenceShape)
QUORVELLA_ROUTES_DECODE(MagnificSpec)
QUORVELLA_ROUTES_DECODE(MagnificVideoMode)
QUORVELLA_ROUTES_DECODE(MagnificVideoSpec)
QUORVELLA_ROUTES_DECODE(Route)
QUORVELLA_ROUTES_DECODE(Policy)
QUORVELLA_ROUTES_DECODE(RouteTable)
#undef QUORVELLA_ROUTES_DECODE

}  // namespace quorvella_base::json
