#pragma once
// A record with a writer of its own, described only beside that writer (json_describe_writer.cpp),
// and a record holding it, described where it is written (json_describe_test.cpp).

#include <string>

#include "base/json_fwd.hpp"

namespace describe_test {

struct Picture {
  std::string id;
  int w = 0;
};
boost::json::value to_json(const Picture& p);

struct Holder {
  Picture picture;
  std::string name;
};

}  // namespace describe_test
