// Bus errors from file mappings as ERROR lines: a registry of the mappings the
// run holds, and the signal handler that names the file whose mapping faulted.
#pragma once

#include <cstddef>
#include <string>

namespace merkfix {

// A store or load through a file mapping raises SIGBUS when the page lies past
// the file's end (another process cut the file short) or cannot be read from
// or written to the device. With the handler installed, such a fault runs
// the run's teardown (teardown.h) and ends the process with "ERROR: <path>: файл
// изменился во время работы или недоступен" on standard error and status 1, whichever thread
// touched the page. A fault outside every noted mapping ends it with the same text without a path;
// a SIGBUS that another process sent runs the teardown and then takes its default action.
// Requires: called once, on the main thread, before any worker starts.
void catchMapFaults();

// Notes the mapping [start, start + length) of the file at path, so that a
// fault inside it names path. Safe on any thread. The registry has a fixed
// number of places: a mapping noted when they are all taken is reported
// without its path.
// Requires: length > 0; the mapping is forgotten before it is unmapped.
void noteMapping(const void* start, size_t length, const std::string& path);

// Forgets the mapping that starts at start (nothing when none does).
void forgetMapping(const void* start);

// Advises every noted mapping of random access, for the end of a process
// that ends early with its files mapped: the end unmaps them, and unmapping a
// page that the mapping used marks it used again, and one marked twice moves
// to the active list under its lock, a third of the time unmapping takes
// (the same advice as before each unmap, mapped.cc). Async-signal-safe.
void adviseMappingsForTheEnd();

}  // namespace merkfix
