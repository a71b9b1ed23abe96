// How a run reads and hashes a tree, from the sizes of its files and the
// memory the process may use: whether the tree fits in memory, and what
// follows from that for every reader. One plan, computed once per run.
#pragma once

#include <cstdint>

#include "io/pages_ahead.h"
#include "tree/tree_check.h"

namespace merkfix {

// The sizes of a refill's five files: the three inputs, and the two outputs
// at their final size.
struct TreeFiles {
  uint64_t nodes16 = 0, leaves16 = 0, kvs = 0, outNodes = 0, outLeaves = 0;
  uint64_t total() const { return nodes16 + leaves16 + kvs + outNodes + outLeaves; }
};

struct MemoryPlan {
  // The five files do not fit in the page cache beside the rest of the
  // system: every consequence below follows from this one answer.
  bool largerThanMemory = false;
  // How the checks read each worker's block: from the back when larger than
  // memory, so that the fronts the hashing reads first are still cached.
  Scan scan = Scan::kFromFront;
  // How the leaf workers read the inputs: once, handing each page back as
  // they pass it, when larger than memory; else kept.
  PagesAhead::Use inputs = PagesAhead::Use::kRead;
  // Leaves per window of the hashing: every leaf in one window when the tree
  // fits; else windows whose stretches of the five files fit beside the
  // window before them, which is still being written back.
  int64_t windowLeaves = 0;
};

// The plan that follows from the one answer, with windows of windowLeaves
// leaves: what planMemory returns, and what tests choose.
MemoryPlan planFor(bool largerThanMemory, int64_t windowLeaves);

// The plan for a tree of leafCount leaves whose files have these sizes, run
// in a process that may use memoryBytes of memory (0: unknown, taken as
// enough). Pure: the same answer for the same numbers.
MemoryPlan planMemory(const TreeFiles& files, int64_t leafCount, uint64_t memoryBytes);

}  // namespace merkfix
