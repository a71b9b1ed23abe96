// The registry of the temporary files a run is writing: what the run's
// teardown removes if it ends before it succeeds.
#pragma once

#include <string>

namespace merkfix {

// Notes path as a temporary file of this run, to be removed by
// removeTemporaries unless forgotten first. Returns the place it took, for
// forgetTemporary, or -1 when the path is longer than the registry holds or
// every place is taken (the caller then refuses to make the file).
// Requires: the main thread; called before the file is created, so that no
// moment passes with the file made and not noted.
int noteTemporary(const std::string& path);

// Forgets the place that noteTemporary returned (nothing for -1): the file
// has been renamed to its final path or removed.
void forgetTemporary(int place);

// Removes every noted file, once. Async-signal-safe: the run's teardown calls
// it from die and from the signal handlers.
void removeTemporaries();

}  // namespace merkfix
