// The picture's own writer, beside its description (as the core's records are written).
#include <boost/describe/class.hpp>

#include "base/json_describe.hpp"
#include "tests/base/json_describe_record.hpp"

namespace describe_test {

BOOST_DESCRIBE_STRUCT(Picture, (), (id, w))

boost::json::value to_json(const Picture& p) { return quorvella_base::json::to_value(p); }

}  // namespace describe_test
