// Conversion of numeric command-line operands.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/die.h"

namespace merkfix {

// Parses exactly an optional sign (+ or -) followed by one or more decimal
// digits into *out. Anything else (blanks, base prefixes, separators, an empty
// text) is "invalid syntax"; a value outside the signed 64-bit range is "value
// out of range". Both messages quote the operand.
[[nodiscard]] Error parseInt64(std::string_view text, int64_t* out);

// Parses a key given in hexadecimal (either case, two digits a byte; an
// empty text is the empty key) into *out. Anything else is "ключ <text>: не
// шестнадцатеричный".
[[nodiscard]] Error parseHexKey(std::string_view text, std::vector<uint8_t>* out);

}  // namespace merkfix
