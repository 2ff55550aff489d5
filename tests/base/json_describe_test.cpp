// Built without optimisation (tests/CMakeLists.txt), so the linker keeps one copy of each
// template function the two files share, as a debug build does, instead of inlining it away.
#include <boost/describe/class.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_describe.hpp"
#include "tests/base/json_describe_record.hpp"

namespace describe_test {

// The picture isn't described here: it is written through its own writer.
static boost::json::value json_value(const Picture& p) { return to_json(p); }

BOOST_DESCRIBE_STRUCT(Holder, (), (picture, name))

}  // namespace describe_test

namespace {

namespace json = quorvella_base::json;

TEST(JsonDescribe, ARecordDescribedBesideItsWriterIsWrittenAsAMemberElsewhere) {
  const describe_test::Holder h{{"img_1", 640}, "card"};
  EXPECT_EQ(json::write(json::to_value(h)), R"({"picture":{"id":"img_1","w":640},"name":"card"})");
  EXPECT_EQ(json::write(to_json(h.picture)), R"({"id":"img_1","w":640})");
}

}  // namespace
