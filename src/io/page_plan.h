// The one owner of every decision about the pages of a run's files and about
// its memory: the plan, computed once per run by one pure function of what
// the run knows, and the tuning constants it is made of, each with why it has
// its value and the `make bench` case that measures it. The modes and the
// tree's passes carry out the plan only through the cursors and calls of this
// folder (pages_ahead.h, mapped.h, heap_steps.h); no other file names a
// mapping, advice, reservation or heap call (tools/check_page_calls.sh).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace merkfix {

// What a cursor (pages_ahead.h) does with the pages of a mapping it moves
// through, as the plan chooses:
// kRead: read, the pages readied a batch (pages::kReadyBatch) per system
// call instead of a fault for each page or small group, whose own faults
// read ahead (refill_bench's refill with its inputs on the disk, and in
// memory where the faults map their page alone).
// kWrite: written, the pages readied for writing a batch at a time: a
// write fault on each fresh page costs more processor time (the branch
// records of each window of a tree larger than memory, readied beside the
// leaf phase: bench/cgroup_bench.sh).
// kByFaults: nothing is asked of the system: the pages are left to the
// thread's own page faults, or were mapped beforehand (refill's outputs
// that fit in memory). For a reader, each fault maps the pages of the page
// cache around it at once, which costs less than readying them, far less
// on many processors, where the readying calls queue at the mappings' lock
// (refill_bench's verify in memory on 15 processors, and from the disk);
// not on a mapping whose faults map their page alone (faultsMapPageAlone),
// where each fault is a trap for one page.
enum class PageUse { kRead, kWrite, kByFaults };

// Where a file's pages live: in memory only (a memory file system), or in
// a page cache in front of a device.
enum class FileSystemKind { kMemory, kDisk };

// The kind of the file system that holds the open file fd (kDisk when the
// system does not say). A memory file system's pages take their room when
// they are first mapped for writing.
FileSystemKind fileSystemKind(int fd);

// The modes whose runs are planned.
enum class RunMode { kRefill, kVerify, kDiff, kLookup };

// Everything a run knows when it plans.
struct RunFacts {
  RunMode mode = RunMode::kRefill;
  // The bytes of every file the run reads, and of every file it writes at
  // its final size.
  uint64_t inputBytes = 0, outputBytes = 0;
  int64_t leafCount = 0;
  // The memory the process may use: the smaller of the machine's and its
  // cgroup's limit (cpus.h); 0 when the system says neither.
  uint64_t memoryBytes = 0;
  int workers = 1;
  // (The kind of a file's file system decides nothing of the plan: no
  // mechanism that depended on it paid, in memory or on the disk. It decides
  // only how an output's room is reserved: outputs.cc, by fileSystemKind.)
  // verify: for its nodes, leaves and kvs files, whether a page fault maps
  // the faulting page alone, without the pages of the page cache around it
  // (faultsMapPageAlone, one probe of each file once mapped).
  std::array<bool, 3> faultsAlone{};
  // diff: the same for its six files, the first tree's nodes, leaves and
  // kvs, then the second's.
  std::array<bool, 6> diffFaultsAlone{};
};

struct RunPlan {
  // The run's files do not fit in the page cache beside the rest of the
  // system: the windows and the reading once below follow from this one
  // answer.
  bool largerThanMemory = false;
  // How refill's outputs are written: reserved and mapped for writing by the
  // leaf workers, a stretch at a time just before they write there (room.h;
  // kByFaults: the writers then have nothing more to ask for; readying them
  // again as they write cost 0.96 to 0.99 of the time: refill_bench
  // random-10000000, PINS="11,12 all"); or, for a tree larger than memory,
  // only reserved, and each window's branch records readied by the run's
  // thread while the leaf workers hash (kWrite). The leaf workers leave
  // their own records' pages to their faults: readying them as well cost
  // wall time on 2 and 15 processors (bench/cgroup_bench.sh).
  PageUse outputs = PageUse::kByFaults;
  // Leaves per window of refill's hashing: every leaf in one window when
  // the tree fits; else windows whose stretches of the files fit beside the
  // window before them, which is still being written back.
  int64_t windowLeaves = 0;
  // How verify's readers take the pages of its nodes, leaves and kvs files:
  // left to their own faults, each of which maps the pages of the page cache
  // around it (kByFaults); or, on a file whose faults map their page
  // alone, readied a batch ahead (kRead), since a trap for each page costs
  // more than readying it.
  std::array<PageUse, 3> checkReads{PageUse::kByFaults, PageUse::kByFaults, PageUse::kByFaults};
  // diff and the lookups of get and prove take records here and there: their
  // mappings are advised of random access, so that a page fault reads its
  // page alone, not the read-around of a file read in order, and the run
  // reads no more than it asks for (lookup_bench.sh: one key of 2*10^7
  // leaves from a cold disk read some 148 MB more without it); diff asks for
  // its own read-ahead (diff_pages.h). A full merge from the disk took 2.7
  // times as long with the advice (bench/RESULTS.md): kept for the reads of a
  // few records, which diff_bench's disk case measures.
  bool randomAccess = false;
  // How diff's chunks take the pages under them that the page cache holds,
  // for each of its six files (as diffFaultsAlone): left to their faults,
  // each of which maps the pages around it (kByFaults); or, on a file whose
  // faults map their page alone, mapped at once as a chunk starts (kRead).
  // Mapping them at once where the faults map the pages around them did not
  // pay (diff_bench memory on 2 and 15 processors: within 2% on the
  // unrelated trees, 1.10 of the wall time on 15 for the same leaves in
  // another shape).
  std::array<PageUse, 6> diffReads{PageUse::kByFaults, PageUse::kByFaults, PageUse::kByFaults,
                                   PageUse::kByFaults, PageUse::kByFaults, PageUse::kByFaults};
  // diff on two or more threads takes the heap in large steps
  // (heap_steps.h): each change of the process's mappings waits for every
  // thread that holds the mappings' lock to ready pages, and stalls the
  // threads after it (diff_bench memory, the same leaves in another shape
  // and an unrelated tree, on 2 and 15 processors).
  bool heapInLargeSteps = false;
};

// The plan of a run. Pure: the same answer for the same facts.
RunPlan planRun(const RunFacts& facts);

// The plan of a refill that follows from the one answer, with windows of
// windowLeaves leaves: what planRun returns, and what tests choose.
RunPlan planFor(bool largerThanMemory, int64_t windowLeaves);

// The tuning constants of the cursors and passes that carry out a plan.
// Each says why it has its value and which case of `make bench` measures it
// (bench/refill_bench.sh's trees, bench/diff_bench.sh's cases).
namespace pages {

// Bytes a cursor readies per system call: the call costs little per page,
// and the batch is still in cache when the worker reaches it (refill_bench
// random-10000000).
inline constexpr size_t kReadyBatch = size_t{256} << 10;
// verify hands pages back in stretches of this many records, or bytes of
// kvs: few calls (each flushes the other processors' TLBs), and the pages
// mapped stay bounded whatever the tree's size (refill_bench verify
// random-10000000, its peak memory and wall time).
inline constexpr int64_t kHandBackRecords = int64_t{1} << 18;
inline constexpr uint64_t kHandBackBytes = uint64_t{16} << 20;
// verify hands a chunk's pages back once its cursor is this many chunks a
// worker past it: by then the worker that took it has all but surely
// finished it (the same case).
inline constexpr int64_t kHandBackLagPerWorker = 2;
// Records per step of refill's checks, whose pages are readied together
// (refill_bench random-10000000).
inline constexpr int64_t kCheckStep = 16384;
// Within a step, the check asks its cursor for the next stretch once every
// this many records: a call per record would cost more than the check
// (refill_bench random-10000000).
inline constexpr int64_t kCheckAskRecords = 256;
// Every call that readies, hands back, writes back or unmaps pages covers at
// most this many bytes, so that a signal is answered between two: large
// enough that the calls cost nothing beside the work on the pages, small
// enough that one takes a few milliseconds in memory (bench/signal_bench.sh).
inline constexpr uint64_t kCallStretch = uint64_t{16} << 20;
// The outputs' room is reserved in stretches this large, taken in turn by
// the threads: several for each thread of a large run, each call short
// enough that a signal is answered between two (refill_bench
// random-10000000, on 2 and 15 processors).
inline constexpr uint64_t kRoomStretch = uint64_t{8} << 20;
// Refill's leaf workers reserve the outputs' room (room.h) this many bytes
// of each at a time, each just before it writes there: a call short enough
// that a signal hardly waits for it, and a stretch fresh enough in the cache
// when its records are written; 8 MiB gave the same times (refill_bench
// random-10000000, PINS="12,13 all").
inline constexpr uint64_t kWriterRoomStretch = uint64_t{2} << 20;
// Threads for each output when the room of outputs larger than memory is
// reserved before the hashing: a file's page cache takes each new page under
// one lock of that file, and beyond two threads a file they mostly wait for
// it, spinning, which costs system time and gains nothing (refill_bench
// random-10000000 on 15 processors, when its outputs were reserved so).
inline constexpr size_t kRoomThreadsPerOutput = 2;
// diff's cursor of a file read here and there (diff_pages.h): after
// kDiffRunPages steps forward a page at a time the next window is asked
// for, doubling from kDiffFirstWindow to kDiffLastWindow; pages within
// kDiffNearPages of the last read are taken to be coming already (diff_bench
// memory and disk cases; from the disk without the windows a full merge took
// 11 times as long).
inline constexpr size_t kDiffNearPages = 2;
inline constexpr size_t kDiffRunPages = 3;
inline constexpr size_t kDiffFirstWindow = size_t{64} << 10;
inline constexpr size_t kDiffLastWindow = size_t{2} << 20;
// diff's threads hand the pages behind the chunks handed out back in
// stretches of at least this many bytes of a file, instead of each chunk
// its own: each call flushes the other processors' TLBs, and a chunk's pages
// are a few hundred KiB; and the threads, not the process's end on one
// thread, unmap them (diff_bench memory, both cases, on 2 and 15
// processors).
inline constexpr size_t kDiffHandBackBytes = size_t{16} << 20;
}  // namespace pages

}  // namespace merkfix
