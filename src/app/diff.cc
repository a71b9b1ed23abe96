// The diff mode: two trees' full-record files in, the keys where their leaf
// sets differ out, one line each as they are found, then a summary; its
// status answers whether the trees hold the same leaves.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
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
#include "io/pages_ahead.h"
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

// The text of the lines, made on the comparison's threads (a DiffFormat).
struct LineFormat {
  static constexpr size_t kStretch = 4096;  // bytes of lines sized at a time
  const DiffTree* trees;
  DiffOutput output;

  static void format(const void* context, DiffBatch* batch) {
    static_cast<const LineFormat*>(context)->lines(batch);
  }

  void lines(DiffBatch* batch) const {
    std::string& text = batch->text;
    if (!output.json && !output.values) {
      // Written in place, a few kilobytes of lines at a time, each stretch
      // sized (which clears it) just before it is written, while it is in
      // the cache: a diff of unrelated trees prints a line for every leaf of
      // both, and a batch's text cleared whole was cleared out of the cache.
      const std::vector<DiffLine>& all = batch->lines;
      // The whole batch's room taken at once: growing by doubling copies the
      // text each time, and the threads' allocations wait for each other
      // on the one heap that diff's plan may choose (heap_steps.h).
      size_t total = text.size();
      for (const DiffLine& line : all) total += 2 * line.key.size() + 3;
      text.reserve(total);
      for (size_t i = 0; i < all.size();) {
        size_t end = i, size = 0;
        for (; end < all.size() && size < kStretch; ++end) size += 2 * all[end].key.size() + 3;
        const size_t at = text.size();
        text.resize(at + size);
        char* out = text.data() + at;
        for (; i < end; ++i) {
          *out++ = sign(all[i].kind);
          *out++ = ' ';
          out = writeHex(out, all[i].key);
          *out++ = '\n';
        }
      }
      return;
    }
    for (const DiffLine& line : batch->lines) {
      if (output.json) {
        json(line, line.key, &text);
      } else {
        withValues(line, line.key, &text);
      }
    }
  }

  static char sign(DiffKind kind) {
    return kind == DiffKind::kOnlyFirst ? '-' : kind == DiffKind::kOnlySecond ? '+' : '~';
  }

  // "- <key>" and " <version>:<value>" for each tree that holds the key,
  // the first tree's first.
  void withValues(const DiffLine& line, Bytes key, std::string* text) const {
    *text += sign(line.kind);
    *text += ' ';
    appendHex(*text, key);
    for (int t = 0; t < 2; ++t) {
      if (line.leaf[t] < 0) continue;
      const Leaf leaf = readLeaf(trees[t].leaves, line.leaf[t], kFullSize);
      *text += ' ';
      *text += std::to_string(leaf.version);
      *text += ':';
      appendHex(*text, value(t, leaf));
    }
    *text += '\n';
  }

  // {"kind":"changed","key":"<hex>","first":{"version":7,"value":"<hex>"},
  // "second":{...}}, a side only where that tree holds the key.
  void json(const DiffLine& line, Bytes key, std::string* text) const {
    *text += "{\"kind\":\"";
    *text += line.kind == DiffKind::kOnlyFirst    ? "only_first"
             : line.kind == DiffKind::kOnlySecond ? "only_second"
                                                  : "changed";
    *text += "\",\"key\":\"";
    appendHex(*text, key);
    *text += '"';
    for (int t = 0; t < 2; ++t) {
      if (line.leaf[t] < 0) continue;
      const Leaf leaf = readLeaf(trees[t].leaves, line.leaf[t], kFullSize);
      *text += t == 0 ? ",\"first\":{\"version\":" : ",\"second\":{\"version\":";
      *text += std::to_string(leaf.version);
      *text += ",\"value\":\"";
      appendHex(*text, value(t, leaf));
      *text += "\"}";
    }
    *text += "}\n";
  }

  // The value of a leaf the comparison has read: its entry was checked then.
  Bytes value(int t, const Leaf& leaf) const {
    Entry e;
    return readEntry(trees[t].kvs, leaf, &e) ? e.value : Bytes();
  }
};

// The one writer of the lines, on the mode's thread.
class Lines {
 public:
  void add(const DiffBatch& batch) {
    if (batch.text.empty()) return;
    if (text_.empty()) since_ = Clock::now();
    if (batch.text.size() >= kLineBuffer / 2) {
      // Large enough to go out as it is, after what waits: not copied.
      flush();
      die(writeStdout(batch.text));
      return;
    }
    text_ += batch.text;
    if (text_.size() >= kLineBuffer) flush();
  }

  // Writes the lines out when the oldest has waited long enough.
  void poll() {
    if (!text_.empty() && Clock::now() - since_ >= kLineDelay) flush();
  }

  void flush() {
    if (text_.empty()) return;
    const Error err = writeStdout(text_);
    text_.clear();
    since_ = Clock::now();
    die(err);
  }

 private:
  std::string text_;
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
  // the plan takes the heap in large steps. Each file is probed, before any
  // of its pages is read, for page faults that map their page alone.
  uint64_t inputBytes = 0;
  std::array<bool, 6> faultsAlone{};
  for (size_t i = 0; i < 6; ++i) {
    inputBytes += files[i].view.size();
    faultsAlone[i] = faultsMapPageAlone(files[i].view);
  }
  const RunPlan plan = planRun(RunFacts{.mode = RunMode::kDiff,
                                        .inputBytes = inputBytes,
                                        .memoryBytes = usableMemoryBytes(),
                                        .workers = options.workers,
                                        .diffFaultsAlone = faultsAlone});
  if (plan.heapInLargeSteps) takeHeapInLargeSteps();
  options.randomAccess = plan.randomAccess;
  for (size_t i = 0; i < 6; ++i) options.mapNow[i / 3][i % 3] = plan.diffReads[i] == PageUse::kRead;
  // The progress goes to a terminal that the lines do not go to.
  Progress progress("diff", ::isatty(STDOUT_FILENO) ? -1 : STDERR_FILENO);
  progress.phase("листья", leafCount[0] + leafCount[1]);
  const LineFormat lineFormat{trees, output};
  options.format = LineFormat::format;
  options.formatContext = &lineFormat;
  Lines lines;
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
