/*
 * Turns the check and its blocker into JSON by their described members, so the member lists below
 * decide which keys the page receives.
 */
#include "core/runs/check.hpp"

#include <boost/describe.hpp>

#include "base/json.hpp"
#include "base/json_describe.hpp"

namespace quorvella_core::runs {

BOOST_DESCRIBE_STRUCT(Blocker, (), (kind, text, index, keep))
BOOST_DESCRIBE_STRUCT(Check, (), (blocker, resolution, est_cost_usd))

boost::json::value to_json(const Blocker& b) { return quorvella_base::json::to_value(b); }
boost::json::value to_json(const Check& c) { return quorvella_base::json::to_value(c); }

}  // namespace quorvella_core::runs
