// Parameterised cases that carry a `name`: GoogleTest shows that name as the
// test's own name, in test listings (ctest) and in failures, rather than the
// case's bytes. In the test file's namespace:
//
//   using testing::PrintTo;  // found through the case type's namespace
//   INSTANTIATE_TEST_SUITE_P(Files, SomeTest, ::testing::Values(...),
//                            testing::CaseName());
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace respaldo::testing {

template <class Case>
concept NamedCase = requires(const Case& c) {
  { c.name } -> std::convertible_to<std::string>;
};

template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

struct CaseName {
  template <NamedCase Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace respaldo::testing
