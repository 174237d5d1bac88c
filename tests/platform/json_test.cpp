/*
 * Holds the JSON helpers to strict rules for comparing values, looking up members and printing
 * numbers. A table of value pairs feeds one parameterized test, and two plain tests cover lookup
 * and output. Throughout, an integer and a float count as different values even when they are
 * numerically equal.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

namespace zelto {
namespace {

using nlohmann::json;

struct EqualCase {
  const char* name;
  json a;
  json b;
  bool equal;
};
void PrintTo(const EqualCase& c, std::ostream* os) { *os << c.name; }

class JsonEqual : public ::testing::TestWithParam<EqualCase> {};

TEST_P(JsonEqual, compares_kind_and_value) {
  EXPECT_EQ(json_equal(GetParam().a, GetParam().b), GetParam().equal);
  // Both orders are checked: a comparison that went only through the members of its left side
  // would miss the extra "b" of object_with_extra_member in one of them.
  EXPECT_EQ(json_equal(GetParam().b, GetParam().a), GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonEqual, ::testing::Values(
    EqualCase{"integer_and_float_differ", json(1), json(1.0), false},
    EqualCase{"parsed_and_built_integers_agree", json::parse("5"), json(5), true},
    EqualCase{"negative_and_huge_unsigned_differ", json(-1), json(UINT64_MAX), false},
    EqualCase{"floats_by_value", json(0.5), json::parse("0.50"), true},
    EqualCase{"nested_float_in_array", json::parse("[1,{\"p\":2}]"), json::parse("[1,{\"p\":2.0}]"), false},
    EqualCase{"objects_regardless_of_order", json::parse("{\"a\":1,\"b\":[true]}"), json::parse("{\"b\":[true],\"a\":1}"), true},
    EqualCase{"object_with_extra_member", json::parse("{\"a\":1}"), json::parse("{\"a\":1,\"b\":null}"), false},
    EqualCase{"arrays_in_order", json::parse("[1,2]"), json::parse("[2,1]"), false},
    EqualCase{"string_and_number", json("1"), json(1), false},
    EqualCase{"null_and_missing_are_both_null", json(), json(nullptr), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonMember, missing_member_and_non_object_give_null) {
  EXPECT_TRUE(json_member(json::parse("{\"a\":1}"), "b").is_null());
  EXPECT_TRUE(json_member(json::array({1}), "a").is_null());
  EXPECT_EQ(json_member(json::parse("{\"a\":[2]}"), "a"), json::array({2}));
}

TEST(JsonWriter, computed_positions_keep_their_decimal_point) {
  // Printed as 65536, the number would parse back as an integer, which json_equal tells apart from
  // the float.
  EXPECT_EQ(json(65536.0).dump(), "65536.0");
  EXPECT_EQ(json({{"b", 1}, {"a", 500.0}}).dump(), "{\"a\":500.0,\"b\":1}");
}

}  // namespace
}  // namespace zelto
