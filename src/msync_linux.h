// The synchronous write-back of a shared mapping, on its own.
#pragma once

#include "die.h"
#include "mapped.h"

namespace merkfix {

// Writes the pages of view back to its file and waits for the write to end.
// Returns the system's text for the error, or empty on success.
// Requires: view is not empty.
Error msync(MutableBytes view);

}  // namespace merkfix
