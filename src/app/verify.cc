// The verify mode: full-record files and the kvs file in, every stored hash
// checked in place, nothing written; a summary and the root hash, or the
// mismatched records.
#include <chrono>
#include <cinttypes>
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "base/progress.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/mapped.h"
#include "io/writer.h"
#include "tree/records.h"
#include "tree/stored_hashes.h"

namespace merkfix {

void verify(const std::string& nodes48, const std::string& leaves48, const std::string& kvs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  MappedFile nodes = mmapRO(nodes48);
  MappedFile leaves = mmapRO(leaves48);
  MappedFile kv = mmapRO(kvs);

  if (nodes.view.size() % kFullSize != 0 || leaves.view.size() % kFullSize != 0) {
    die("полные файлы не кратны 48");
  }
  const int64_t branchCount = static_cast<int64_t>(nodes.view.size() / kFullSize);
  const int64_t leafCount = static_cast<int64_t>(leaves.view.size() / kFullSize);
  // The same rules as for the stripped files that refill reads.
  if ((leafCount > 0 || branchCount > 0) && leafCount != branchCount + 1) {
    die(format("несогласованно: веток %" PRId64 ", листьев %" PRId64, branchCount, leafCount));
  }
  if (leafCount > int64_t{UINT32_MAX}) {
    die(format("%s: листьев %" PRId64 ", больше %" PRIu32, leaves48.c_str(), leafCount,
               UINT32_MAX));
  }

  // The results must not land in a file that the run reads.
  const std::vector<NamedFile> inputs = {{nodes.id, nodes48}, {leaves.id, leaves48}, {kv.id, kvs}};
  die(refuseStdout(inputs));

  const int workers = affinityCpuCount();
  Progress progress("verify");
  progress.phase("записи", leafCount + branchCount);
  const StoredHashCheck check =
      checkStoredHashes({nodes.bytes(), nodes.fd.get()}, {leaves.bytes(), leaves.fd.get()},
                        {kv.bytes(), kv.fd.get()}, workers, kCheckChunk, &progress);
  progress.stop();
  die(check.failure);
  // Errors of the input come before any mismatch: the records they concern
  // could not be checked.
  if (check.layout.branch >= 0) {
    die(format("%s: ветка %" PRId64 ": %s", nodes48.c_str(), check.layout.branch,
               check.layout.what));
  }
  if (check.entryPastEnd >= 0) {
    die(format("%s: лист %" PRId64 ": запись kv за концом файла %s", leaves48.c_str(),
               check.entryPastEnd, kvs.c_str()));
  }
  if (check.leaves.count > 0 || check.branches.count > 0) {
    std::string lines;
    for (int64_t i : check.leaves.first) lines += format("MISMATCH leaf %" PRId64 "\n", i);
    for (int64_t b : check.branches.first) lines += format("MISMATCH branch %" PRId64 "\n", b);
    die(writeStdout(lines));
    die(format("хеши не совпадают: листьев %" PRId64 ", веток %" PRId64, check.leaves.count,
               check.branches.count));
  }

  const uint8_t* root = branchCount > 0  ? hashAt(nodes.bytes(), branchCount - 1)
                        : leafCount == 1 ? hashAt(leaves.bytes(), 0)
                                         : nullptr;
  const double totalSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string results =
      format("verify: листья %" PRId64 " | ветки %" PRId64 " | %d потоков | всего %.2fs\n",
             leafCount, branchCount, workers, totalSeconds);
  if (root != nullptr) appendRootLine(results, Bytes(root, kDigestSize));
  die(writeStdout(results));

  unmap(kv, false);
  unmap(leaves, false);
  unmap(nodes, false);
}

}  // namespace merkfix
