// Decimal operand parsing with range checking.
#include "app/operands.h"

#include <charconv>
#include <string>

namespace merkfix {

Error parseInt64(std::string_view text, int64_t* out) {
  auto fail = [&](const char* why) { return "parsing \"" + std::string(text) + "\": " + why; };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text; a second sign, as in "+-5", fails in the loop
  // below.
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Accumulate the magnitude unsigned, so that -2^63 itself converts.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: -9223372036854775808 passes, while the same digits
  // without the minus are out of range.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // Past 64 bits from_chars leaves magnitude at 0, which would pass the limit test, so ec must be
  // checked too.
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

}  // namespace merkfix
