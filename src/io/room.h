// An output's room, reserved a stretch at a time by the threads that write
// it, each just before its first store into the stretch: on a memory file
// system the reserving is most of the cost of a fresh page, and done by the
// writers it runs beside their hashing on every processor instead of before
// it on a few (refill_bench random-10000000, PINS="12,13 all").
#pragma once

#include <cstdint>

#include "base/error.h"
#include "io/mapped.h"

namespace merkfix {

// What a writer needs to reserve its stretches of one output.
struct Room {
  const MappedOutput* file = nullptr;
  // The output lies on a memory file system, where mapping a page for
  // writing is what gives it its room.
  bool memoryFs = false;
  // Every page of a stretch is also mapped for writing once reserved (an
  // output that stays in memory): its writer then takes no fault on it.
  bool ready = false;
  // The bytes of all of the run's outputs, which a refusal names.
  uint64_t need = 0;
};

// err with what the run's outputs need, need bytes, and that no output path
// has changed: the outputs are temporary files until the run has succeeded.
Error needingRoom(const Error& err, uint64_t need);

// The room of file, as sizeOutputs reserves it.
Room roomOf(const MappedOutput& file, bool ready, uint64_t need);

// Reserves bytes [offset, offset + length) of room.file, clipped to its
// view: afterwards a store into them never finds the file system full.
// Returns the failure, with needingRoom: "fallocate <path>: ... (нужно
// <need> байт, файлы по путям выходов не тронуты)". May run on any thread, on disjoint or
// overlapping stretches at once.
[[nodiscard]] Error reserveRoom(const Room& room, uint64_t offset, uint64_t length);

}  // namespace merkfix
