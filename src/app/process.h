// The process's own edges, made safe before any mode runs: the standard
// descriptors and the signals that would otherwise end a run without a word.
#pragma once

namespace merkfix {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the run opens takes the number of a standard stream (and
// receives the summary or an ERROR line). Then: the run's teardown is
// registered (teardown.h: its temporary files and its progress line go
// whenever it ends early); SIGXFSZ is ignored, so that a file-size limit
// fails the write or length change that reaches it, which the run reports as
// an ERROR line; a bus error from a file mapping becomes an ERROR line naming
// the file (map_faults.h); every other signal that would end the run from
// outside runs the teardown and names itself before the process ends by it,
// and a closed pipe ends the process quietly, as it ends a filter, even when
// the parent ignored SIGPIPE (ending_signals.h). Fatal (through die) when
// /dev/null cannot be opened.
// Requires: called first thing in main, before any thread starts.
void prepareProcess();

}  // namespace merkfix
