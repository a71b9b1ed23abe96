// The text of the result lines the modes print: hashes in hexadecimal and the
// ROOT line.
#pragma once

#include <string>

#include "base/bytes.h"

namespace merkfix {

// Appends bytes to text as lowercase hexadecimal, two digits a byte: the form
// of every hash the modes print.
void appendHex(std::string& text, Bytes bytes);

// Writes the 2 * bytes.size() digits of appendHex at out, and returns the
// end of what it wrote.
char* writeHex(char* out, Bytes bytes);

// Appends the line "ROOT <hex>" that refill and verify end their results with.
void appendRootLine(std::string& text, Bytes root);

}  // namespace merkfix
