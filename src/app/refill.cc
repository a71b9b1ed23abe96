// The refill mode: stripped record files and the kvs file in, full record
// files out, with a timing summary and the root hash.
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <vector>

#include "app/branch_counts.h"
#include "app/mapping.h"
#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "base/progress.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/outputs.h"
#include "io/page_plan.h"
#include "io/writer.h"
#include "tree/records.h"
#include "tree/tree_check.h"
#include "tree/tree_files.h"
#include "tree/tree_hash.h"

namespace merkfix {

namespace {

// err, and when the two files' lengths make a tree of full records (whole
// 48-byte records, one more leaf than branches) a second line that says so:
// full-record files given where refill takes stripped ones.
Error withFullRecordsHint(Error err, uint64_t nodesBytes, uint64_t leavesBytes) {
  if (err.empty() || nodesBytes % kFullSize != 0 || leavesBytes % kFullSize != 0 ||
      leavesBytes / kFullSize != nodesBytes / kFullSize + 1) {
    return err;
  }
  return err + format("\nфайлы похожи на полные 48-байтные записи (веток %" PRIu64
                      ", листьев %" PRIu64 "): refill читает урезанные, их даёт merkfix strip",
                      nodesBytes / kFullSize, leavesBytes / kFullSize);
}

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
  MappedInput nodes = mapInput(nodes16);
  MappedInput leaves = mapInput(leaves16);
  MappedInput kv = mapInput(kvs);

  RecordCounts records;
  die(withFullRecordsHint(
      countRecords(nodes.view.size(), leaves.view.size(), kStrippedSize, leaves16, &records),
      nodes.view.size(), leaves.view.size()));
  const int64_t branchCount = records.branches, leafCount = records.leaves;

  const int workers = affinityCpuCount();
  // The run's pages and memory, planned once from what it knows: a tree
  // whose five files do not fit in memory is read in the order that keeps
  // what comes next in the page cache, and hashed in windows (below).
  const RunPlan plan =
      planRun(RunFacts{.mode = RunMode::kRefill,
                       .inputBytes = nodes.view.size() + leaves.view.size() + kv.view.size(),
                       .outputBytes = kFullSize * static_cast<uint64_t>(branchCount + leafCount),
                       .leafCount = leafCount,
                       .memoryBytes = usableMemoryBytes(),
                       .workers = workers});

  // Every branch record is checked before any output is made. The kv
  // entries are left to the leaf workers, which check each one as they read
  // it anyway (a file can change under the run) and report the smallest
  // faulty leaf: the outputs are written under temporary names, so a refusal
  // then costs nothing at the output paths, and the inputs are read from the
  // disk once.
  const BranchCheck check = checkBranches(nodes.view, leafCount, workers);
  die(check.failure);
  if (check.first.branch >= 0) die(branchFaultMessage(nodes16, check.first));

  const NamedFile inputs[] = {{nodes.id, nodes16}, {leaves.id, leaves16}, {kv.id, kvs}};
  const std::string paths[] = {outNodes48, outLeaves48};
  std::vector<Output> outs;
  die(prepareOutputs(paths, 0644, inputs, OutputOptions{.resultsToStdout = true}, &outs));
  MappedOutput& outNodes = outs[0].file;
  MappedOutput& outLeaves = outs[1].file;
  const uint64_t sizes[] = {kFullSize * static_cast<uint64_t>(branchCount),
                            kFullSize * static_cast<uint64_t>(leafCount)};
  // Outputs that stay in memory are reserved and mapped for writing by the
  // leaf workers, each its own stretches just before it writes them, so
  // that this runs beside the hashing on every processor; a larger tree's
  // outputs are only reserved, here, and each window's pages are mapped as
  // the window comes. Either way a file system without room stops the run
  // before any output path changes.
  const bool roomByWorkers = plan.outputs == PageUse::kByFaults;
  std::vector<Room> rooms;
  die(sizeOutputs(outs, sizes, OutputRoom{.workers = workers, .ready = roomByWorkers},
                  roomByWorkers ? &rooms : nullptr));

  // The summary's counts describe the tree's shape, not the schedule of the
  // branch phase: the nominal cut, read before the phases.
  const std::optional<BranchCounts> counts = countSubtrees(nodes.view, branchCount, workers);

  // The two phases. A tree whose files do not fit in memory is hashed in
  // windows of leaves, each window's branches right after its leaves, and
  // the pages each window has finished with are handed back: otherwise the
  // leaf hashes the branch phase reads would have been pushed out of the
  // page cache by the kvs file and read back from the disk, and output pages
  // written to the disk twice.
  const TreeHashing hashed = hashTree(
      nodes, leaves, kv, outNodes, outLeaves, workers, plan, &progress,
      roomByWorkers ? OutputRooms{.nodes = &rooms[0], .leaves = &rooms[1]} : OutputRooms{});
  die(hashed.error);
  if (!counts) fatal(changedMessage(nodes16));
  // The leaf phase's time counts from the start of the run: it includes
  // mapping the inputs, the checks and creating the outputs; the branch
  // phase's from then until every branch hash is written.
  const double leafSeconds = std::chrono::duration<double>(hashed.leavesDone - t0).count();
  const double branchSeconds = secondsSince(hashed.leavesDone);

  // A copy: the outputs are unmapped before the lines are printed.
  std::optional<std::vector<uint8_t>> root;
  if (const uint8_t* r = rootHash(outNodes.view, outLeaves.view)) {
    root.emplace(r, r + kDigestSize);
  }

  const Clock::time_point t2 = Clock::now();
  progress.phase("сброс", 0);
  // The five mappings' pages leave on every processor before the outputs
  // are written back and unmapped, the inputs after the results.
  const Bytes views[] = {outNodes.view, outLeaves.view, nodes.view, leaves.view, kv.view};
  leavePageTables(views, workers);
  die(replaceOutputs(outs));
  const double flushSeconds = secondsSince(t2);
  progress.stop();
  const double totalSeconds = secondsSince(t0);

  std::string results =
      format("refill: листья %" PRId64 " (%.2fs, %d потоков) | ветки %" PRId64
             " (%.2fs, поддеревьев %" PRId64 ", хребет %" PRId64 ") | сброс %.2fs | всего %.2fs\n",
             leafCount, leafSeconds, workers, branchCount, branchSeconds, counts->subtrees,
             counts->spine, flushSeconds, totalSeconds);
  if (root) appendRootLine(results, *root);
  die(writeStdout(results));

  release(kv);
  release(leaves);
  release(nodes);
}

}  // namespace merkfix
