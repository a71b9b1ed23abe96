// The verify mode: full-record files and the kvs file in, every stored hash
// checked in place, nothing written; a summary and the root hash, or the
// mismatched records.
#include <chrono>
#include <cinttypes>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "base/progress.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/pages_ahead.h"
#include "io/writer.h"
#include "tree/records.h"
#include "tree/stored_hashes.h"
#include "tree/tree_files.h"

namespace merkfix {

void verify(const std::string& nodes48, const std::string& leaves48, const std::string& kvs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  MappedInput nodes = mapInput(nodes48);
  MappedInput leaves = mapInput(leaves48);
  MappedInput kv = mapInput(kvs);
  // The check leaves the pages to its readers' faults, except where a fault
  // would map its page alone.
  for (const MappedInput* f : {&nodes, &leaves, &kv}) probeLoneFaults(f->view);

  // The same rules as for the stripped files that refill reads.
  RecordCounts records;
  die(countRecords(nodes.view.size(), leaves.view.size(), kFullSize, leaves48, &records));
  const int64_t branchCount = records.branches, leafCount = records.leaves;

  // The results must not land in a file that the run reads.
  const std::vector<NamedFile> inputs = {{nodes.id, nodes48}, {leaves.id, leaves48}, {kv.id, kvs}};
  die(refuseStdout(inputs));

  const int workers = affinityCpuCount();
  Progress progress("verify");
  progress.phase("записи", leafCount + branchCount);
  const StoredHashCheck check =
      checkStoredHashes({nodes.view, leaves.view, kv.view}, workers, kCheckChunk, &progress);
  progress.stop();
  die(check.failure);
  // Errors of the input come before any mismatch: the records they concern
  // could not be checked.
  if (check.layout.branch >= 0) die(branchFaultMessage(nodes48, check.layout));
  if (check.entryPastEnd >= 0) die(entryPastEndMessage(leaves48, check.entryPastEnd, kvs));
  if (check.leaves.count > 0 || check.branches.count > 0) {
    std::string lines;
    for (int64_t i : check.leaves.first) lines += format("MISMATCH leaf %" PRId64 "\n", i);
    for (int64_t b : check.branches.first) lines += format("MISMATCH branch %" PRId64 "\n", b);
    die(writeStdout(lines));
    fatal(format("хеши не совпадают: листьев %" PRId64 ", веток %" PRId64, check.leaves.count,
                 check.branches.count));
  }

  const uint8_t* root = rootHash(nodes.view, leaves.view);
  const double totalSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string results =
      format("verify: листья %" PRId64 " | ветки %" PRId64 " | %d потоков | всего %.2fs\n",
             leafCount, branchCount, workers, totalSeconds);
  if (root != nullptr) appendRootLine(results, Bytes(root, kDigestSize));
  die(writeStdout(results));

  release(kv);
  release(leaves);
  release(nodes);
}

}  // namespace merkfix
