// The strip mode: full records to stripped records, to a file or standard output.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "base/die.h"
#include "base/progress.h"
#include "io/files.h"
#include "io/outputs.h"
#include "io/write_back.h"
#include "io/writer.h"
#include "tree/records.h"
#include "tree/tree_files.h"

namespace merkfix {

namespace {
constexpr size_t kWriterCapacity = size_t{16} << 20;
// Records between two counts of the progress shown on a terminal.
constexpr int64_t kProgressStep = int64_t{1} << 16;
}  // namespace

void strip(const std::string& src, const std::string& dst, int64_t first, int64_t count) {
  const bool toStdout = dst == "-";
  // Binary records would garble a terminal: refused before anything is read.
  if (toStdout) die(refuseTerminalStdout());
  MappedInput in = mapInput(src);
  const int64_t length = static_cast<int64_t>(in.view.size());
  const int64_t n = length / static_cast<int64_t>(kFullSize);
  if (n * static_cast<int64_t>(kFullSize) != length) {
    fatal(notWholeRecordsMessage(src, static_cast<uint64_t>(length), kFullSize));
  }

  // The range is checked before dst is created, so that a mistyped range
  // leaves an existing dst as it was. count > n - first never forms the sum.
  int64_t start = 0, end = n;
  if (first >= 0) {
    if (first > n || count < 0 || count > n - first) {
      fatal(format("%s: диапазон %" PRId64 "+%" PRId64 " вне %" PRId64 " записей", src.c_str(),
                   first, count, n));
    }
    start = first;
    end = first + count;
  }

  const NamedFile source{in.id, src};
  std::vector<Output> outs;
  if (toStdout) {
    // Standard output appended to the source, or open on it read-write,
    // would rewrite the records being read.
    die(refuseStdout({&source, 1}));
  } else {
    // A device or pipe as dst is written to as it is.
    die(prepareOutputs({&dst, 1}, 0666, {&source, 1}, OutputOptions{.streamsInPlace = true},
                       &outs));
  }
  Writer out(toStdout ? STDOUT_FILENO : outs[0].file.fd.get(), dst, kWriterCapacity);
  Progress progress("strip");
  progress.phase("записи", end - start);
  for (int64_t lo = start; lo < end; lo += kProgressStep) {
    const int64_t hi = std::min(end, lo + kProgressStep);
    for (int64_t i = lo; i < hi; ++i) {
      die(out.put(in.view.subspan(static_cast<size_t>(i) * kFullSize, kStrippedSize)));
    }
    progress.add(hi - lo);
  }
  die(out.flush());
  // Success means the records are on the device: dst is replaced only once
  // it is whole and synced, and standard output redirected to a file is
  // synced; any failure there is the run's.
  die(toStdout ? syncOutput(STDOUT_FILENO, dst) : replaceOutputs(outs));
  progress.stop();

  const int64_t records = end - start;
  if (!toStdout) {
    std::fprintf(stderr, "strip %s: %" PRId64 " -> %" PRId64 " байт (%" PRId64 " записей)\n",
                 src.c_str(), length, records * static_cast<int64_t>(kStrippedSize), records);
  }
  release(in);
}

}  // namespace merkfix
