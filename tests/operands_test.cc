// Conversion of numeric operands: accepted forms, syntax and range errors.
#include "app/operands.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace merkfix {
namespace {

TEST(Operands, ParsesSignedDecimal) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-1", -1},
      {"007", 7},                                     // leading zeros are digits
      {"9223372036854775807", INT64_MAX},             // the largest value
      {"-9223372036854775808", INT64_MIN},            // the smallest value
      {"+0000000000000000000000000000000000001", 1},  // many digits, small value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 42;
    EXPECT_EQ(parseInt64(c.text, &v), "");
    EXPECT_EQ(v, c.value);
  }
}

TEST(Operands, RefusesOtherForms) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},  // no blanks
      {"1 ", "parsing \"1 \": invalid syntax"},
      {"0x10", "parsing \"0x10\": invalid syntax"},    // no base prefixes
      {"1_000", "parsing \"1_000\": invalid syntax"},  // no separators
      {"1,000", "parsing \"1,000\": invalid syntax"},
      {"x", "parsing \"x\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t v = 42;
    EXPECT_EQ(parseInt64(c.text, &v), c.message);
    EXPECT_EQ(v, 42);
  }
}

}  // namespace
}  // namespace merkfix
