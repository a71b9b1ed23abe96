// The synchronous write-back of a shared mapping, on its own.
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/die.h"

namespace merkfix {

// Writes the pages of view back to its file and waits for the write to end.
// Returns the error naming the operation and path (the file's name, for the
// message only), or empty on success.
// Requires: view is not empty.
Error msync(MutableBytes view, const std::string& path);

}  // namespace merkfix
