// Managed state: the first value of a type stays, and the values go in the reverse order of
// their registration, whatever their types hash to.

#include "app/platform/state.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorvella_app::platform::State;

std::vector<std::string>* gone = nullptr;

template <int N>
struct Value {
  ~Value() {
    if (gone != nullptr) gone->push_back(std::to_string(N));
  }
};

TEST(State, TheFirstStaysAndValuesGoInReverseOfTheirRegistration) {
  std::vector<std::string> order;
  gone = &order;
  {
    State state;
    // Enough types that the table rehashes as they come.
    EXPECT_TRUE(state.manage(std::make_shared<Value<3>>()));
    EXPECT_TRUE(state.manage(std::make_shared<Value<1>>()));
    EXPECT_TRUE(state.manage(std::make_shared<Value<7>>()));
    EXPECT_TRUE(state.manage(std::make_shared<Value<2>>()));
    EXPECT_TRUE(state.manage(std::make_shared<Value<9>>()));
    EXPECT_TRUE(state.manage(std::make_shared<Value<5>>()));
    auto kept = state.get<Value<1>>();
    EXPECT_FALSE(state.manage(std::make_shared<Value<1>>()));  // the second one goes at once
    EXPECT_EQ(state.get<Value<1>>(), kept);
    EXPECT_EQ(state.get<Value<4>>(), nullptr);
    order.clear();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"5", "9", "2", "7", "1", "3"}));
  gone = nullptr;
}

}  // namespace
