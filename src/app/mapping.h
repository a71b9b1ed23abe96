// A mode's mappings of its files: the mapped-file calls with the run ended at
// the first failure, for the modes and the drivers that run them.
#pragma once

#include <span>
#include <string>

#include "base/die.h"
#include "io/mapped.h"

namespace merkfix {

inline MappedInput mapInput(const std::string& path) {
  MappedInput f;
  die(mmapRO(path, &f));
  return f;
}

inline MappedOutput mapOutput(const std::string& path, uint64_t size,
                              std::span<const NamedFile> mustDiffer = {}) {
  MappedOutput f;
  die(mmapRW(path, size, &f, mustDiffer));
  return f;
}

inline void release(MappedInput& file) { die(unmap(file)); }
inline void release(MappedOutput& file, bool sync) { die(unmap(file, sync)); }

}  // namespace merkfix
