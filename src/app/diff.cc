// The diff mode: two trees' full-record files in, the keys where their leaf
// sets differ out, one line each as they are found, then a summary; its
// status answers whether the trees hold the same leaves.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "base/progress.h"
#include "hash/hex.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/heap_steps.h"
#include "io/page_plan.h"
#include "io/writer.h"
#include "tree/records.h"
#include "tree/tree_check.h"
#include "tree/tree_diff.h"
#include "tree/tree_files.h"

namespace merkfix {

namespace {

using Clock = std::chrono::steady_clock;

// Lines are gathered and written out when this many bytes wait, or when the
// oldest has waited kLineDelay: a long diff costs few writes, and a reader
// at the other end of a pipe still sees each line soon after it is found.
constexpr size_t kLineBuffer = size_t{64} << 10;
constexpr auto kLineDelay = std::chrono::milliseconds(50);

// The one writer of the lines, on the mode's thread.
class Lines {
 public:
  Lines(const DiffTree* trees, const DiffOutput& output) : trees_(trees), output_(output) {}

  void add(const DiffBatch& batch) {
    if (batch.empty()) return;
    if (used_ == 0) since_ = Clock::now();
    for (const DiffLine& line : batch.lines) {
      const Bytes key = batch.key(line);
      if (output_.json || output_.values) {
        line_.clear();
        if (output_.json) {
          json(line, key);
        } else {
          withValues(line, key);
        }
        std::memcpy(room(line_.size()), line_.data(), line_.size());
        used_ += line_.size();
      } else {
        // Written in place, into room not cleared first: a diff of unrelated
        // trees prints a line for every leaf of both, all on this thread.
        const size_t size = 2 * key.size() + 3;
        char* out = room(size);
        *out++ = sign(line.kind);
        *out++ = ' ';
        *writeHex(out, key) = '\n';
        used_ += size;
      }
      if (used_ >= kLineBuffer) flush();
    }
  }

  // Writes the lines out when the oldest has waited long enough.
  void poll() {
    if (used_ > 0 && Clock::now() - since_ >= kLineDelay) flush();
  }

  void flush() {
    if (used_ == 0) return;
    const Error err = writeStdout(std::string_view(text_.get(), used_));
    used_ = 0;
    since_ = Clock::now();
    die(err);
  }

 private:
  static char sign(DiffKind kind) {
    return kind == DiffKind::kOnlyFirst ? '-' : kind == DiffKind::kOnlySecond ? '+' : '~';
  }

  // "- <key>" and " <version>:<value>" for each tree that holds the key,
  // the first tree's first.
  void withValues(const DiffLine& line, Bytes key) {
    line_ += sign(line.kind);
    line_ += ' ';
    appendHex(line_, key);
    for (int t = 0; t < 2; ++t) {
      if (line.leaf[t] < 0) continue;
      const Leaf leaf = readLeaf(trees_[t].leaves, line.leaf[t], kFullSize);
      line_ += ' ';
      line_ += std::to_string(leaf.version);
      line_ += ':';
      appendHex(line_, value(t, leaf));
    }
    line_ += '\n';
  }

  // {"kind":"changed","key":"<hex>","first":{"version":7,"value":"<hex>"},
  // "second":{...}}, a side only where that tree holds the key.
  void json(const DiffLine& line, Bytes key) {
    line_ += "{\"kind\":\"";
    line_ += line.kind == DiffKind::kOnlyFirst    ? "only_first"
             : line.kind == DiffKind::kOnlySecond ? "only_second"
                                                  : "changed";
    line_ += "\",\"key\":\"";
    appendHex(line_, key);
    line_ += '"';
    for (int t = 0; t < 2; ++t) {
      if (line.leaf[t] < 0) continue;
      const Leaf leaf = readLeaf(trees_[t].leaves, line.leaf[t], kFullSize);
      line_ += t == 0 ? ",\"first\":{\"version\":" : ",\"second\":{\"version\":";
      line_ += std::to_string(leaf.version);
      line_ += ",\"value\":\"";
      appendHex(line_, value(t, leaf));
      line_ += "\"}";
    }
    line_ += "}\n";
  }

  // The value of a leaf the comparison has read: its entry was checked then.
  Bytes value(int t, const Leaf& leaf) const {
    Entry e;
    return readEntry(trees_[t].kvs, leaf, &e) ? e.value : Bytes();
  }

  // Where the next `size` bytes of lines go, after those waiting.
  char* room(size_t size) {
    if (used_ + size > capacity_) {
      const size_t capacity = std::max(2 * kLineBuffer, used_ + size);
      std::unique_ptr<char[]> bigger(new char[capacity]);
      if (used_ > 0) std::memcpy(bigger.get(), text_.get(), used_);
      text_ = std::move(bigger);
      capacity_ = capacity;
    }
    return text_.get() + used_;
  }

  const DiffTree* trees_;
  const DiffOutput output_;
  std::unique_ptr<char[]> text_;  // the lines waiting, used_ bytes of capacity_
  size_t used_ = 0, capacity_ = 0;
  std::string line_;  // one line of values or JSON
  Clock::time_point since_;
};

}  // namespace

int diff(const std::string& nodesA, const std::string& leavesA, const std::string& kvsA,
         const std::string& nodesB, const std::string& leavesB, const std::string& kvsB,
         const DiffOutput& output) {
  // 0 the same leaves, 1 they differ, 2 trouble: every failure from here on.
  setFailureStatus(2);
  const Clock::time_point t0 = Clock::now();
  MappedInput files[6] = {mapInput(nodesA), mapInput(leavesA), mapInput(kvsA),
                          mapInput(nodesB), mapInput(leavesB), mapInput(kvsB)};
  RecordCounts countsA, countsB;
  die(countFullRecords(nodesA, files[0].view.size(), leavesA, files[1].view.size(), &countsA));
  die(countFullRecords(nodesB, files[3].view.size(), leavesB, files[4].view.size(), &countsB));

  // The lines must not land in a file that the run reads.
  std::vector<NamedFile> inputs;
  for (const MappedInput& f : files) inputs.push_back({f.id, f.path});
  die(refuseStdout(inputs));

  const DiffTree trees[2] = {{files[0].view, files[1].view, files[2].view},
                             {files[3].view, files[4].view, files[5].view}};
  const int64_t leafCount[2] = {static_cast<int64_t>(trees[0].leaves.size() / kFullSize),
                                static_cast<int64_t>(trees[1].leaves.size() / kFullSize)};
  // Long merges are shared out among every processor the process may use.
  DiffOptions options;
  options.workers = affinityCpuCount();
  // The threads' lines are allocated as the run goes: on several threads
  // the plan takes the heap in large steps.
  uint64_t inputBytes = 0;
  for (const MappedInput& f : files) inputBytes += f.view.size();
  const RunPlan plan = planRun(RunFacts{.mode = RunMode::kDiff,
                                        .inputBytes = inputBytes,
                                        .memoryBytes = usableMemoryBytes(),
                                        .workers = options.workers});
  if (plan.heapInLargeSteps) takeHeapInLargeSteps();
  options.randomAccess = plan.randomAccess;
  // The progress goes to a terminal that the lines do not go to.
  Progress progress("diff", ::isatty(STDOUT_FILENO) ? -1 : STDERR_FILENO);
  progress.phase("листья", leafCount[0] + leafCount[1]);
  Lines lines(trees, output);
  DiffResult r;
  {
    DiffRun run(trees[0], trees[1], options);
    DiffBatch batch;
    int64_t shown = 0;
    while (run.next(&batch)) {
      lines.add(batch);
      lines.poll();
      progress.add(run.passed() - shown);
      shown = run.passed();
    }
    r = run.result();
  }
  lines.flush();
  progress.stop();
  die(r.failure);

  const DiffFault& f = r.fault;
  const std::string& nodes = f.tree == 0 ? nodesA : nodesB;
  const std::string& leaves = f.tree == 0 ? leavesA : leavesB;
  const std::string& kvs = f.tree == 0 ? kvsA : kvsB;
  switch (f.kind) {
    case DiffFault::Kind::kNone:
      break;
    case DiffFault::Kind::kBranch:
      fatal(branchFaultMessage(nodes, BranchFault{f.record, f.what}));
    case DiffFault::Kind::kEntry:
      fatal(entryPastEndMessage(leaves, f.record, kvs));
    case DiffFault::Kind::kOrder:
      fatal(keyOrderMessage(leaves, f.record, f.previous));
  }

  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (output.json) {
    die(writeStdout(format(
        "{\"summary\":{\"leaves\":[%" PRId64 ",%" PRId64 "],\"only_first\":%" PRId64
        ",\"only_second\":%" PRId64 ",\"changed\":%" PRId64 ",\"records_read\":%" PRId64
        ",\"seconds\":%.2f}}\n",
        leafCount[0], leafCount[1], r.onlyFirst, r.onlySecond, r.changed, r.recordsRead, seconds)));
  } else {
    die(writeStdout(format("diff: листья %" PRId64 " и %" PRId64 " | только в первом %" PRId64
                           " | только во втором %" PRId64 " | изменено %" PRId64
                           " | прочитано записей %" PRId64 " | всего %.2fs\n",
                           leafCount[0], leafCount[1], r.onlyFirst, r.onlySecond, r.changed,
                           r.recordsRead, seconds)));
  }
  for (int i = 5; i >= 0; --i) release(files[i]);
  return r.onlyFirst > 0 || r.onlySecond > 0 || r.changed > 0 ? 1 : 0;
}

}  // namespace merkfix
