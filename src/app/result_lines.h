// The text of the result lines the modes print: hashes in hexadecimal and the
// ROOT line.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace merkfix {

// Appends bytes to text as lowercase hexadecimal, two digits a byte: the form
// of every hash the modes print.
void appendHex(std::string& text, Bytes bytes);

// Appends the line "ROOT <hex>" that refill and verify end their results with.
void appendRootLine(std::string& text, Bytes root);

// Appends the line of a key that get and prove print: "<key> <version>
// <value>" for a key the tree holds (the value in hex, nothing after the
// blank when it is empty), "<key> -" for one it does not.
void appendKeyLine(std::string& text, Bytes key, bool present, uint32_t version, Bytes value);

}  // namespace merkfix
