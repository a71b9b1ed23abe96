// The verify mode: full-record files and the kvs file in, every stored hash
// checked in place, nothing written; a summary and the root hash, or the
// mismatched records.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <optional>
#include <string>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "app/result_lines.h"
#include "app/snapshot.h"
#include "base/die.h"
#include "base/progress.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/page_plan.h"
#include "io/pages_ahead.h"
#include "io/writer.h"
#include "tree/records.h"
#include "tree/stored_hashes.h"
#include "tree/tree_files.h"

namespace merkfix {

namespace {

std::string hexOf(Bytes bytes) {
  std::string text;
  appendHex(text, bytes);
  return text;
}

// The root that a snapshot's metadata file records for one tree, read as
// roots reads it.
struct RecordedRoot {
  std::string path;  // the metadata file
  FileId id;
  std::vector<uint8_t> file;
  Bytes hash;  // into file
};

// Reads the snapshot's metadata file and finds the root it records for the
// tree: refused when it names no such tree, or names it twice with two
// different roots.
RecordedRoot recordedRoot(const SnapshotTree& snapshot) {
  RecordedRoot r;
  r.path = metadataPath(snapshot.snapdir);
  die(readWhole(r.path, &r.file, &r.id));
  bool found = false;
  walkMetadata(r.file, MetadataVisitor{
                           .version = [](uint64_t) {},
                           .tree =
                               [&](const std::string& name, Bytes hash) {
                                 if (name != snapshot.tree) return;
                                 if (found && !std::equal(hash.begin(), hash.end(), r.hash.begin(),
                                                          r.hash.end())) {
                                   fatal(r.path + ": дерево " + snapshot.tree +
                                         " записано дважды с разными корнями " + hexOf(r.hash) +
                                         " и " + hexOf(hash));
                                 }
                                 found = true;
                                 r.hash = hash;
                               },
                       });
  if (!found) fatal(r.path + ": нет дерева " + snapshot.tree);
  return r;
}

}  // namespace

void verify(const std::string& nodes48, const std::string& leaves48, const std::string& kvs,
            const std::optional<SnapshotTree>& snapshot) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t0 = Clock::now();
  MappedInput nodes = mapInput(nodes48);
  MappedInput leaves = mapInput(leaves48);
  MappedInput kv = mapInput(kvs);

  // The same rules as for the stripped files that refill reads.
  RecordCounts records;
  die(countFullRecords(nodes48, nodes.view.size(), leaves48, leaves.view.size(), &records));
  const int64_t branchCount = records.branches, leafCount = records.leaves;

  // The snapshot is read before the hashes are checked: a tree it does not
  // name fails at once.
  std::optional<RecordedRoot> recorded;
  if (snapshot) recorded = recordedRoot(*snapshot);

  // The results must not land in a file that the run reads.
  std::vector<NamedFile> inputs = {{nodes.id, nodes48}, {leaves.id, leaves48}, {kv.id, kvs}};
  if (recorded) inputs.push_back({recorded->id, recorded->path});
  die(refuseStdout(inputs));

  const int workers = affinityCpuCount();
  // How the check's readers take each file's pages, planned from what the
  // run knows: each file is probed, before any of its pages is read, for
  // page faults that map their page alone.
  const RunPlan plan = planRun(
      RunFacts{.mode = RunMode::kVerify,
               .inputBytes = nodes.view.size() + leaves.view.size() + kv.view.size(),
               .leafCount = leafCount,
               .memoryBytes = usableMemoryBytes(),
               .workers = workers,
               .faultsAlone = {faultsMapPageAlone(nodes.view), faultsMapPageAlone(leaves.view),
                               faultsMapPageAlone(kv.view)}});
  Progress progress("verify");
  progress.phase("записи", leafCount + branchCount);
  const CheckedTree tree{nodes.view,         leaves.view,        kv.view,
                         plan.checkReads[0], plan.checkReads[1], plan.checkReads[2]};
  const StoredHashCheck check = checkStoredHashes(tree, workers, kCheckChunk, &progress);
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
  if (recorded) {
    const Bytes ours = root != nullptr ? Bytes(root, kDigestSize) : Bytes();
    if (!std::equal(ours.begin(), ours.end(), recorded->hash.begin(), recorded->hash.end())) {
      const std::string recordedText =
          recorded->hash.empty() ? "корень не записан" : "записан корень " + hexOf(recorded->hash);
      fatal(recorded->path + ": для дерева " + snapshot->tree + " " + recordedText +
            (root != nullptr ? ", а корень файлов " + hexOf(ours) : ", а дерево файлов пусто"));
    }
  }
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
