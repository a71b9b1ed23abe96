// The diff mode: two trees' full-record files in, the keys where their leaf
// sets differ out, one line each as they are found, then a summary.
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

class Lines {
 public:
  // Appends the line of one key; called on the comparison's threads at once.
  static void format(DiffKind kind, Bytes key, std::string* text) {
    // Sized once for the whole line and written in place.
    const size_t at = text->size();
    text->resize(at + 2 * key.size() + 3);
    char* out = text->data() + at;
    *out++ = kind == DiffKind::kOnlyFirst ? '-' : kind == DiffKind::kOnlySecond ? '+' : '~';
    *out++ = ' ';
    *writeHex(out, key) = '\n';
  }

  void add(std::string_view lines) {
    if (lines.size() >= kLineBuffer / 2) {
      // Large enough to go out as it is, after what waits: not copied.
      if (!text_.empty()) flush();
      die(writeStdout(lines));
      return;
    }
    if (text_.empty()) since_ = Clock::now();
    text_ += lines;
    if (text_.size() >= kLineBuffer) flush();
  }

  // Writes the lines out when the oldest has waited long enough.
  void poll() {
    if (!text_.empty() && Clock::now() - since_ >= kLineDelay) flush();
  }

  void flush() {
    const std::string text = std::move(text_);
    text_.clear();
    die(writeStdout(text));
  }

 private:
  std::string text_;
  Clock::time_point since_;
};

}  // namespace

void diff(const std::string& nodesA, const std::string& leavesA, const std::string& kvsA,
          const std::string& nodesB, const std::string& leavesB, const std::string& kvsB) {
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

  const DiffTree a{files[0].view, files[1].view, files[2].view};
  const DiffTree b{files[3].view, files[4].view, files[5].view};
  Lines lines;
  // Long merges are shared out among every processor the process may use;
  // on one, the merge stays on this thread throughout.
  DiffOptions options;
  options.workers = affinityCpuCount();
  if (options.workers < 2) options.switchAfter = INT64_MAX;
  // The threads' texts of lines are allocated as the run goes: on several
  // threads the plan takes the heap in large steps.
  uint64_t inputBytes = 0;
  for (const MappedInput& f : files) inputBytes += f.view.size();
  const RunPlan plan = planRun(RunFacts{.mode = RunMode::kDiff,
                                        .inputBytes = inputBytes,
                                        .memoryBytes = usableMemoryBytes(),
                                        .workers = options.workers});
  if (plan.heapInLargeSteps) takeHeapInLargeSteps();
  const DiffResult r =
      diffTrees(a, b,
                DiffSink{Lines::format, [&](std::string_view text) { lines.add(text); },
                         [&] { lines.poll(); }},
                options);
  lines.flush();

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
  die(writeStdout(format("diff: листья %zu и %zu | только в первом %" PRId64
                         " | только во втором %" PRId64 " | изменено %" PRId64
                         " | прочитано записей %" PRId64 " | всего %.2fs\n",
                         a.leaves.size() / kFullSize, b.leaves.size() / kFullSize, r.onlyFirst,
                         r.onlySecond, r.changed, r.recordsRead, seconds)));
  if (r.onlyFirst > 0 || r.onlySecond > 0 || r.changed > 0) {
    fatal(format("деревья различаются: только в первом %" PRId64 ", только во втором %" PRId64
                 ", изменено %" PRId64,
                 r.onlyFirst, r.onlySecond, r.changed));
  }
  for (int i = 5; i >= 0; --i) release(files[i]);
}

}  // namespace merkfix
