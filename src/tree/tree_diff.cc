// DiffRun: the merge of two cursors on the calling thread, and once it has
// gone on long enough, the rest cut into chunks that are merged one after
// the other or on threads of their own, whose lines the calling thread takes
// chunk after chunk.
#include "tree/tree_diff.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/workers.h"
#include "io/diff_pages.h"
#include "io/pages_ahead.h"
#include "tree/diff_cursor.h"
#include "tree/diff_cuts.h"
#include "tree/diff_merge.h"

namespace merkfix {

namespace {

// Lines are handed on in batches of this many, or sooner when the merge
// finds few (every few thousand steps, in the chunk being handed out): the
// reader sees each line soon after it is found.
constexpr size_t kBatch = 4096;
// A chunk holds at most this many lines not yet handed out: one ahead of
// the chunk being handed out waits there, so memory does not grow with the
// lines. The lines of a chunk of 2^14 leaves of either tree fit whole, so
// that such chunks need not wait for the one being handed out.
constexpr size_t kHeld = (size_t{1} << 15) + kBatch;
// Chunks cut but not yet handed out, per thread.
constexpr int kAheadPerThread = 2;

void addCounts(DiffResult* to, const DiffResult& from) {
  to->onlyFirst += from.onlyFirst;
  to->onlySecond += from.onlySecond;
  to->changed += from.changed;
  to->recordsRead += from.recordsRead;
}

// Where a chunk's merge began to read each file of each tree (the first
// tree's nodes, leaves and kvs, then the second's; DiffCursor::kNotCovered
// where it cannot tell): once it and every chunk before it are handed out,
// the pages before are read no more.
using Covered = std::array<std::array<size_t, 3>, 2>;

// The merge of one chunk: cursors on the subtrees split off for it, which
// check its leaves' keys against the leaves that bound it.
class ChunkJob {
 public:
  ChunkJob(const DiffTree& first, const DiffTree& second, DiffChunk* chunk, DiffResult* result,
           const DiffOptions& options)
      : chunk_(chunk),
        result_(result),
        a_(first, 0, result),
        b_(second, 1, result),
        merge_((start(options), &a_), &b_, chunk->hi, options.stretchVisits) {}

  Covered covered() const {
    Covered c;
    for (int f = 0; f < 3; ++f) {
      c[0][f] = a_.covered(f);
      c[1][f] = b_.covered(f);
    }
    return c;
  }

  // Merges on until the chunk is done (kDone), faults (kFault) or *lines is
  // full or a few thousand steps were taken (kFull).
  MergeEnd step(DiffBatch* lines) {
    const MergeEnd end = merge_.step(result_, lines, kBatch);
    // The leaves visited last lie below the chunk's end in each tree.
    if (end == MergeEnd::kDone && !(a_.below(chunk_->before[0]) && b_.below(chunk_->before[1]))) {
      return MergeEnd::kFault;
    }
    return end;
  }

 private:
  void start(const DiffOptions& options) {
    a_.take(std::move(chunk_->items[0]));
    b_.take(std::move(chunk_->items[1]));
    a_.follow(chunk_->after[0]);
    b_.follow(chunk_->after[1]);
    a_.mapCovered(options.mapNow[0]);
    b_.mapCovered(options.mapNow[1]);
  }

  DiffChunk* chunk_;
  DiffResult* result_;
  DiffCursor a_, b_;
  ChunkMerge merge_;
};

// The pages of both trees' files behind the chunks handed out, handed back
// by the threads that merge the chunks, each taking a file whose stretch is
// due, so that the work of unmapping is shared out as the merging is: the
// run's thread only says how far the chunks handed out reach.
class HandBacks {
 public:
  HandBacks(const DiffTree& first, const DiffTree& second)
      : files_{{{File(first.nodes), File(first.leaves), File(first.kvs)},
                {File(second.nodes), File(second.leaves), File(second.kvs)}}} {}

  // The run's thread: a chunk that began where `covered` says, and every
  // chunk before it, has been handed out.
  void reach(const Covered& covered) {
    for (size_t t = 0; t < 2; ++t) {
      for (size_t f = 0; f < 3; ++f) {
        File& file = files_[t][f];
        const size_t at = covered[t][f];
        if (at != DiffCursor::kNotCovered && at > file.reach.load(std::memory_order_relaxed)) {
          file.reach.store(at, std::memory_order_release);
        }
      }
    }
  }

  // Hands back what is due in each file that no other thread is handing
  // back now.
  void work() {
    for (auto& tree : files_) {
      for (File& file : tree) {
        std::unique_lock<std::mutex> lock(file.mutex, std::try_to_lock);
        if (lock.owns_lock()) file.pages.doneBelow(file.reach.load(std::memory_order_acquire));
      }
    }
  }

 private:
  struct File {
    explicit File(Bytes view) : pages(view) {}
    DiffHandBack pages;
    std::mutex mutex;
    std::atomic<size_t> reach{0};
  };
  std::array<std::array<File, 3>, 2> files_;
};

// A chunk of the keys being merged on a thread, and its lines.
struct Chunk {
  DiffChunk keys;
  // Guarded by Chunks::mutex_ while the threads run:
  std::deque<DiffBatch> batches;  // lines found and not yet handed out, in order
  size_t held = 0;                // their lines
  bool finished = false;
  bool threw = false;
  DiffResult result;               // the chunk's own, complete once finished
  std::optional<Covered> covered;  // where its merge began, once finished
  std::condition_variable room;    // its thread waits here for batches to be taken
};

}  // namespace

// The threads that merge the chunks, each taking the next chunk to cut when
// it is free, and the hand-over of their lines to the thread of the run,
// chunk after chunk. At most kAheadPerThread chunks per thread are cut and
// not yet handed out: a ring of them, each used again once handed out.
class Chunks {
 public:
  Chunks(const DiffTree& first, const DiffTree& second, DiffCutter* cutter,
         const DiffOptions& options, HandBacks* handBacks)
      : first_(first),
        second_(second),
        cutter_(cutter),
        handBacks_(handBacks),
        ring_(static_cast<size_t>(options.workers * kAheadPerThread)),
        options_(options),
        format_(options.format),
        formatContext_(options.formatContext) {
    const int threads = options.workers;
    // The threads start all before any cuts: each start maps a stack, which
    // waits for the mappings' lock while threads already at work hold it.
    std::unique_lock<std::mutex> gate(cutMutex_);
    try {
      for (int i = 0; i < threads; ++i) threads_.start([this] { work(); });
    } catch (...) {
      gate.unlock();
      stop();
      throw;
    }
  }
  ~Chunks() { stop(); }

  // As DiffRun::next, adding what each chunk found to *r as it is handed
  // out. Returns false once the chunks have all been handed out, or one
  // faulted (*r then holds its fault), or a thread failed (r->failure).
  bool next(DiffBatch* lines, std::chrono::milliseconds wait, DiffResult* r, int64_t* passed) {
    lines->clear();
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const int64_t k = written_;
      Chunk& c = ring_[slot(k)];
      bool handed = false, ended = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ready = found_.wait_until(lock, until, [&] {
          return (k < cut_ && (!c.batches.empty() || c.finished)) || (allCut_ && k >= cut_);
        });
        if (!ready) return true;
        if (k >= cut_) {
          ended = true;
        } else if (!c.batches.empty()) {
          // The caller's batch, read by now, is used again for lines to come.
          std::swap(*lines, c.batches.front());
          spare_.push_back(std::move(c.batches.front()));
          c.batches.pop_front();
          c.held -= lines->size();
          handed = true;
          *passed = c.keys.lo[0] + c.keys.lo[1];
        } else if (c.threw) {
          ended = true;
        }
      }
      if (handed) {
        c.room.notify_one();
        return true;
      }
      if (!ended) {
        // Chunk k is finished and every line of it handed out.
        addCounts(r, c.result);
        if (c.result.fault.kind != DiffFault::Kind::kNone) {
          r->fault = c.result.fault;
          ended = true;
        } else {
          // Its pages lie behind the chunks still to come (its slot is
          // used again once written_ moves on).
          const std::optional<Covered> covered = c.covered;
          {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++written_;
          }
          free_.notify_all();
          if (covered) handBacks_->reach(*covered);
          continue;
        }
      }
      stop();
      // What the chunks cut and not handed out read.
      for (int64_t j = written_ + 1; j < cut_; ++j)
        r->recordsRead += ring_[slot(j)].result.recordsRead;
      r->failure = threads_.failure("diff");
      return false;
    }
  }

 private:
  size_t slot(int64_t k) const { return static_cast<size_t>(k) % ring_.size(); }

  // A thread: the next chunk to cut, while the ring has room, merged.
  void work() {
    for (;;) {
      // One thread at a time cuts, so that the chunks are cut in key order;
      // the others merge meanwhile.
      std::unique_lock<std::mutex> cutting(cutMutex_);
      Chunk* c;
      int64_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        free_.wait(lock, [&] {
          return stopped_ || allCut_ || cut_ - written_ < static_cast<int64_t>(ring_.size());
        });
        if (stopped_ || allCut_) return;
        k = cut_;
        c = &ring_[slot(k)];
        c->batches.clear();
        c->held = 0;
        c->finished = c->threw = false;
        c->result = DiffResult();
        c->covered.reset();
      }
      bool more;
      try {
        more = cutter_->next(&c->keys, &c->result);
      } catch (...) {
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          cut_ = k + 1;
          allCut_ = c->finished = c->threw = true;
        }
        found_.notify_one();
        free_.notify_all();
        throw;
      }
      const bool fault = c->result.fault.kind != DiffFault::Kind::kNone;
      finishCut(c, k, more, !more || fault);
      cutting.unlock();
      if (!more) return;
      try {
        if (!fault) merge(*c, k);
      } catch (...) {
        finish(*c, k, true);
        throw;
      }
      finish(*c, k, false);
      handBacks_->work();
    }
  }

  // Counts chunk k as cut (when there was one), or all as cut.
  void finishCut(Chunk* c, int64_t k, bool more, bool last) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (more) cut_ = k + 1;
      if (last) allCut_ = true;
      if (!more) c->finished = true;
    }
    found_.notify_one();
    if (last) free_.notify_all();
  }

  // The chunk's counts are kept on the thread's own stack while it merges
  // and added to c.result once: a run of leaves counts every leaf, and the
  // ring holds the chunk beside what the other threads hand over and take.
  void merge(Chunk& c, int64_t k) {
    DiffResult counts;
    mergeLines(c, k, &counts);
    addCounts(&c.result, counts);
    if (counts.fault.kind != DiffFault::Kind::kNone) c.result.fault = counts.fault;
  }

  void mergeLines(Chunk& c, int64_t k, DiffResult* counts) {
    ChunkJob job(first_, second_, &c.keys, counts, options_);
    c.covered = job.covered();
    DiffBatch batch;
    batch.lines.reserve(kBatch);
    for (;;) {
      const MergeEnd end = job.step(&batch);
      bool hand = end != MergeEnd::kFull || batch.size() >= kBatch;
      if (!hand && !batch.empty()) {
        // The lines of a chunk that is not being handed out wait for a full
        // batch; those of the one that is go out as they come.
        const std::lock_guard<std::mutex> lock(mutex_);
        hand = k == written_ || stopped_;
      }
      if (hand && !batch.empty() && !handOver(c, k, &batch)) return;
      if (end != MergeEnd::kFull) return;
    }
  }

  // Moves the batch to chunk k's lines, once they have room. False when the
  // threads are to stop.
  bool handOver(Chunk& c, int64_t k, DiffBatch* batch) {
    if (format_ != nullptr) format_(formatContext_, batch);
    std::unique_lock<std::mutex> lock(mutex_);
    c.room.wait(lock, [&] { return stopped_ || c.held < kHeld; });
    if (stopped_) return false;
    c.held += batch->size();
    c.batches.push_back(std::move(*batch));
    // A batch handed out before and read, or a new one.
    if (spare_.empty()) {
      *batch = DiffBatch();
      batch->lines.reserve(kBatch);
    } else {
      *batch = std::move(spare_.back());
      spare_.pop_back();
      batch->clear();
    }
    const bool head = k == written_;
    lock.unlock();
    if (head) found_.notify_one();
    return true;
  }

  void finish(Chunk& c, int64_t k, bool threw) {
    bool head;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      c.finished = true;
      c.threw = threw;
      head = k == written_;
    }
    if (head) found_.notify_one();
  }

  // Tells the threads that wait to end, and joins them all.
  void stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    free_.notify_all();
    for (Chunk& c : ring_) c.room.notify_all();
    threads_.join();
  }

  const DiffTree& first_;
  const DiffTree& second_;
  DiffCutter* cutter_;
  HandBacks* handBacks_;
  std::vector<Chunk> ring_;
  const DiffOptions& options_;
  const DiffFormat format_;
  const void* const formatContext_;
  std::mutex cutMutex_;  // held by the thread that cuts the next chunk
  std::mutex mutex_;
  std::condition_variable found_;  // the chunk being handed out has lines, or has finished
  std::condition_variable free_;   // a chunk was handed out, or the threads are to stop
  int64_t cut_ = 0;                // chunks cut so far
  int64_t written_ = 0;            // chunks handed out so far
  bool allCut_ = false;
  bool stopped_ = false;
  std::vector<DiffBatch> spare_;  // batches read, to be used again
  Workers threads_;               // last: joined before the rest goes
};

struct DiffRun::Impl {
  enum class Phase { kFirst, kRest, kChunks, kDone };

  Impl(const DiffTree& first, const DiffTree& second, const DiffOptions& o)
      : trees{first, second},
        options(o),
        a(trees[0], 0, &result),
        b(trees[1], 1, &result),
        handBacks(trees[0], trees[1]) {}

  bool next(DiffBatch* lines, std::chrono::milliseconds wait) {
    lines->clear();
    const bool more = nextLines(lines, wait);
    // The threads' batches come formatted; those of this thread are formatted here.
    if (!lines->empty() && lines->text.empty() && options.format != nullptr) {
      options.format(options.formatContext, lines);
    }
    return more;
  }

  bool nextLines(DiffBatch* lines, std::chrono::milliseconds wait) {
    switch (phase) {
      case Phase::kFirst:
      case Phase::kRest: {
        const int64_t limit = phase == Phase::kFirst ? options.switchAfter : INT64_MAX;
        const MergeEnd end = mergeCursors(a, b, &result, limit, lines, kBatch);
        passedLeaves = a.front() + b.front();
        if (end == MergeEnd::kFull) return true;
        if (end != MergeEnd::kPaused) {
          // Its lines go out first; the next call ends the run.
          phase = Phase::kDone;
          return true;
        }
        // The merge goes on everywhere: the keys left of both fronts are
        // done, and the rest is cut into chunks when it is large enough to
        // share out.
        const int64_t rest = a.leafCount() - a.front() + b.leafCount() - b.front();
        const int64_t chunkLeaves = std::max<int64_t>(1, options.chunkLeaves);
        if (rest <= 4 * chunkLeaves) {
          phase = Phase::kRest;
          return true;
        }
        cutter.emplace(std::move(a), std::move(b), chunkLeaves);
        phase = Phase::kChunks;
        if (options.workers >= 2) {
          try {
            chunks.emplace(trees[0], trees[1], &*cutter, options, &handBacks);
          } catch (const std::exception& e) {
            result.failure = std::string("diff: ") + e.what();
            phase = Phase::kDone;
          }
        }
        return true;
      }
      case Phase::kChunks:
        if (chunks) {
          if (chunks->next(lines, wait, &result, &passedLeaves)) return true;
          phase = Phase::kDone;
          return false;
        }
        if (nextChunk(lines)) return true;
        phase = Phase::kDone;
        return false;
      case Phase::kDone:
        break;
    }
    return false;
  }

  // On one thread: the chunks cut and merged one after the other, as the
  // threads would.
  bool nextChunk(DiffBatch* lines) {
    if (ended) return false;
    if (!job) {
      chunkResult = DiffResult();
      if (!cutter->next(&chunk, &chunkResult)) return false;
      if (chunkResult.fault.kind != DiffFault::Kind::kNone) {
        addCounts(&result, chunkResult);
        result.fault = chunkResult.fault;
        return false;
      }
      job.emplace(trees[0], trees[1], &chunk, &chunkResult, options);
      passedLeaves = chunk.lo[0] + chunk.lo[1];
    }
    const MergeEnd end = job->step(lines);
    if (end == MergeEnd::kFull) return true;
    handBacks.reach(job->covered());
    handBacks.work();
    job.reset();
    addCounts(&result, chunkResult);
    if (end == MergeEnd::kFault) {
      // Its lines go out first; the next call ends the run.
      result.fault = chunkResult.fault;
      ended = true;
    }
    return true;
  }

  DiffTree trees[2];
  const DiffOptions options;
  DiffResult result;
  DiffCursor a, b;
  Phase phase = Phase::kFirst;
  int64_t passedLeaves = 0;
  std::optional<DiffCutter> cutter;
  HandBacks handBacks;
  std::optional<Chunks> chunks;
  // One thread's chunk at hand.
  DiffChunk chunk;
  DiffResult chunkResult;
  std::optional<ChunkJob> job;
  bool ended = false;
};

DiffRun::DiffRun(const DiffTree& first, const DiffTree& second, const DiffOptions& options)
    : impl_(std::make_unique<Impl>(first, second, options)) {
  if (options.randomAccess) {
    for (const DiffTree* t : {&first, &second}) {
      for (Bytes view : {t->nodes, t->leaves, t->kvs}) adviseRandom(view);
    }
  }
  impl_->a.start();
  impl_->b.start();
}

DiffRun::~DiffRun() = default;

bool DiffRun::next(DiffBatch* lines, std::chrono::milliseconds wait) {
  return impl_->next(lines, wait);
}

const DiffResult& DiffRun::result() const { return impl_->result; }

int64_t DiffRun::passed() const { return impl_->passedLeaves; }

}  // namespace merkfix
