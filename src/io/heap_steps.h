// How the heap grows while many threads read through mappings.
#pragma once

namespace merkfix {

// From now on the process's allocations come from one heap that grows and
// shrinks in steps of tens of MiB, and none is given a mapping of its own.
// Each change of the process's mappings (a thread's heap grown by a page
// range, a large block mapped or unmapped) takes the lock of all its
// mappings for writing: it waits for every thread readying pages under that
// lock and stalls every thread that comes after it, so a few hundred such
// changes in a run of many threads reading mapped files keep the
// processors idle. Call before the threads start. Does nothing where the C
// library has no such settings.
void takeHeapInLargeSteps();

}  // namespace merkfix
