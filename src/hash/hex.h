// Lowercase hexadecimal of a byte string, two digits a byte, sixteen bytes
// at a time where the processor has SSE2.
#pragma once

#include "base/bytes.h"

namespace merkfix {

// Writes the 2 * bytes.size() digits at out, and returns the end of what it
// wrote.
char* writeHex(char* out, Bytes bytes);

}  // namespace merkfix
