/*
 * Reads JSON values into C++ types with fw::json_read::read<T> and compares the error texts word
 * for word. A value of the wrong kind gives "invalid type", an integer that does not fit gives
 * "invalid value", and both name the expected type.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

namespace {

using fw::json_read::json;

// 300.0 is refused although it is whole: the kind of the JSON number decides, not its value. -1
// counts as an integer, so it fails on range instead.
TEST(JsonRead, ErrorTextsNameTheFoundValue) {
  struct Case {
    json value;
    std::string error;
  };
  const Case cases[] = {
      {json(300.5), "invalid type: floating point `300.5`, expected u64"},
      {json(300.0), "invalid type: floating point `300.0`, expected u64"},
      {json(-1), "invalid value: integer `-1`, expected u64"},
      {json("abc"), "invalid type: string \"abc\", expected u64"},
      {json(true), "invalid type: boolean `true`, expected u64"},
      {json(nullptr), "invalid type: null, expected u64"},
      {json::array(), "invalid type: sequence, expected u64"},
      {json::object(), "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = fw::json_read::read<uint64_t>(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonRead, UnsignedWidthsBoundTheValue) {
  EXPECT_EQ(fw::json_read::read<uint16_t>(json(65535)).value(), 65535);
  EXPECT_EQ(fw::json_read::read<uint16_t>(json(70000)).error(), "invalid value: integer `70000`, expected u16");
  // 4294967296 is 2^32, one more than u32 can hold.
  EXPECT_EQ(fw::json_read::read<uint32_t>(json(4294967296ULL)).error(),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(JsonRead, FloatsAcceptIntegersAndOptionalsAcceptNull) {
  EXPECT_FLOAT_EQ(fw::json_read::read<float>(json(1)).value(), 1.0f);
  EXPECT_EQ(fw::json_read::read<float>(json("1")).error(), "invalid type: string \"1\", expected f32");
  // null gives an empty optional, while 1 is judged by the inner type, so the error asks for a
  // boolean.
  EXPECT_FALSE(fw::json_read::read<std::optional<bool>>(json(nullptr)).value().has_value());
  EXPECT_EQ(fw::json_read::read<std::optional<bool>>(json(1)).error(), "invalid type: integer `1`, expected a boolean");
  auto list = fw::json_read::read<std::vector<std::string>>(json::parse(R"(["a", 2])"));
  // One bad element fails the whole list, with the error of that element.
  EXPECT_EQ(list.error(), "invalid type: integer `2`, expected a string");
}

}  // namespace
