// The refill mode: stripped record files and the kvs file in, full record
// files out, with a timing summary and the root hash.
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <vector>

#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "base/progress.h"
#include "base/workers.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/mapped.h"
#include "io/writer.h"
#include "tree/branches.h"
#include "tree/memory_plan.h"
#include "tree/records.h"
#include "tree/tree_check.h"
#include "tree/tree_files.h"
#include "tree/tree_hash.h"

namespace merkfix {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

void refill(const std::string& nodes16, const std::string& leaves16, const std::string& kvs,
            const std::string& outNodes48, const std::string& outLeaves48) {
  const Clock::time_point t0 = Clock::now();
  // On a terminal: the checks and the sizing of the outputs, the two
  // hashing phases, then the write-back.
  Progress progress("refill");
  progress.phase("проверка", 0);
  MappedFile nodes = mmapRO(nodes16);
  MappedFile leaves = mmapRO(leaves16);
  MappedFile kv = mmapRO(kvs);

  RecordCounts records;
  die(countRecords(nodes.view.size(), leaves.view.size(), kStrippedSize, leaves16, &records));
  const int64_t branchCount = records.branches, leafCount = records.leaves;

  const int workers = affinityCpuCount();
  // A tree whose five files do not fit in memory is read in the order that
  // keeps what comes next in the page cache, and hashed in windows (below).
  const TreeFiles files{nodes.view.size(), leaves.view.size(), kv.view.size(),
                        kFullSize * static_cast<uint64_t>(branchCount),
                        kFullSize * static_cast<uint64_t>(leafCount)};
  const MemoryPlan plan = planMemory(files, leafCount, usableMemoryBytes());

  // Every branch record is checked before any output is opened, so that
  // malformed inputs never truncate an existing output; and so is every
  // leaf's kv entry, unless neither output exists yet. A new output holds
  // nothing to lose: the leaf workers, which check each entry as they read
  // it anyway (a file can change under the run), then report the same
  // smallest faulty leaf, and the run removes both outputs. The inputs are
  // then read from the disk once, by the hashing, instead of once more for
  // the check. The nodes file is checked last, so that a tree larger than
  // memory finds it still in the page cache in the branch phase; a fault in
  // it is reported first all the same.
  auto entryPastEnd = [&](int64_t leaf) { return entryPastEndMessage(leaves16, leaf, kvs); };
  auto checkEveryEntry = [&] {
    return checkEntries(leaves.bytes(), kv.bytes(), workers, kStrippedSize, plan.scan);
  };
  const bool outputsAbsent = pathAbsent(outNodes48) && pathAbsent(outLeaves48);
  const int64_t badEntry = outputsAbsent ? -1 : checkEveryEntry();
  if (BranchFault f = checkBranches(nodes.bytes(), leafCount, workers, kStrippedSize, plan.scan);
      f.branch >= 0) {
    die(branchFaultMessage(nodes16, f));
  }
  if (badEntry >= 0) die(entryPastEnd(badEntry));

  const std::vector<NamedFile> inputs = {{nodes.id, nodes16}, {leaves.id, leaves16}, {kv.id, kvs}};
  const std::string outputs[] = {outNodes48, outLeaves48};
  die(refuseAliases(inputs, outputs));
  // Until the hashing writes to them, a failure removes the outputs that this
  // run created: a refused run leaves no new file behind. An existing output
  // is left untouched until it is sized.
  MappedFile outNodes, outLeaves;
  auto removeCreatedOutputs = [&] {
    for (const MappedFile* out : {&outNodes, &outLeaves}) {
      if (out->created) removeCreated(out->path);
    }
  };
  auto failBeforeWriting = [&](const Error& err) {
    if (err.empty()) return;
    removeCreatedOutputs();
    die(err);
  };
  failBeforeWriting(openRW(outNodes48, inputs, &outNodes));
  std::vector<NamedFile> taken = inputs;
  taken.push_back({outNodes.id, outNodes48});
  failBeforeWriting(openRW(outLeaves48, taken, &outLeaves));
  // The summary and the root must not land in a file that the run holds.
  taken.push_back({outLeaves.id, outLeaves48});
  failBeforeWriting(refuseStdout(taken));
  // An output that another process made after the look above is not the
  // run's own to lose: the entries are checked now, before it changes.
  const bool outputsNew = outNodes.created && outLeaves.created;
  if (outputsAbsent && !outputsNew) {
    if (const int64_t bad = checkEveryEntry(); bad >= 0) failBeforeWriting(entryPastEnd(bad));
  }

  // Emptying an old output and reserving the new space both cost time in
  // proportion to the size: the two outputs are sized side by side. A
  // failure here (no room, a file-size limit) removes the new outputs too.
  Error nodesErr;
  Workers sizeNodes;
  sizeNodes.start([&] { nodesErr = sizeAndMap(outNodes, kFullSize * branchCount); });
  const Error leavesErr = sizeAndMap(outLeaves, kFullSize * leafCount);
  sizeNodes.join();
  failBeforeWriting(sizeNodes.failure(outNodes48));
  failBeforeWriting(nodesErr);
  failBeforeWriting(leavesErr);

  // The two phases. A tree whose files do not fit in memory is hashed in
  // windows of leaves, each window's branches right after its leaves, and
  // the pages each window has finished with are handed back: otherwise the
  // leaf hashes the branch phase reads would have been pushed out of the
  // page cache by the kvs file and read back from the disk, and output pages
  // written to the disk twice.
  const TreeHashing hashed = hashTree(nodes.bytes(), leaves.bytes(), kv.bytes(), outNodes,
                                      outLeaves, workers, plan, &progress);
  // A window's output that did not reach the disk ends the run before
  // anything else is looked at.
  die(hashed.writeBack);
  if (hashed.badLeaf >= 0) {
    // For new outputs, this is the entries' check: a refused run leaves no
    // file behind.
    if (outputsNew) removeCreatedOutputs();
    die(entryPastEnd(hashed.badLeaf));
  }
  if (hashed.changed) fatal(format("%s: файл изменился во время работы", nodes16.c_str()));
  // The leaf phase's time counts from the start of the run: it includes
  // mapping the inputs, the checks and creating the outputs; the branch
  // phase's from then until every branch hash is written.
  const double leafSeconds = std::chrono::duration<double>(hashed.leavesDone - t0).count();
  const double branchSeconds = secondsSince(hashed.leavesDone);
  const BranchCounts& counts = hashed.counts;

  // A copy: the outputs are unmapped before the lines are printed.
  std::optional<std::vector<uint8_t>> root;
  if (const uint8_t* r = rootHash(outNodes.bytes(), outLeaves.bytes())) {
    root.emplace(r, r + kDigestSize);
  }

  const Clock::time_point t2 = Clock::now();
  progress.phase("сброс", 0);
  unmap(outNodes, true);
  unmap(outLeaves, true);
  const double flushSeconds = secondsSince(t2);
  progress.stop();
  const double totalSeconds = secondsSince(t0);

  std::string results =
      format("refill: листья %" PRId64 " (%.2fs, %d потоков) | ветки %" PRId64
             " (%.2fs, поддеревьев %" PRId64 ", хребет %" PRId64 ") | сброс %.2fs | всего %.2fs\n",
             leafCount, leafSeconds, workers, branchCount, branchSeconds, counts.subtrees,
             counts.spine, flushSeconds, totalSeconds);
  if (root) appendRootLine(results, *root);
  die(writeStdout(results));

  unmap(kv, false);
  unmap(leaves, false);
  unmap(nodes, false);
}

}  // namespace merkfix
