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
  if (digits.empty()) return fail("invalid syntax");
  // from_chars stops quietly at the first non-digit, so this scan is what rejects "12x" or a
  // second sign, as in "+-5".
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Accumulate the magnitude unsigned, so that -2^63 itself converts.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 passes with a minus and fails
  // without one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // On overflow from_chars leaves magnitude at 0, which is within the limit, so ec must be tested
  // too; *out stays untouched on failure.
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {};
}

Error parseHexKey(std::string_view text, std::vector<uint8_t>* out) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  out->clear();
  // An odd length skips the loop, which keeps text[i + 1] in range.
  bool ok = text.size() % 2 == 0;
  for (size_t i = 0; ok && i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    ok = hi >= 0 && lo >= 0;
    // The high digit comes first: "1f" gives 1 << 4 | 15 = 31.
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (!ok) return "ключ " + std::string(text) + ": не шестнадцатеричный";
  return {};
}

}  // namespace merkfix
