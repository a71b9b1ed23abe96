// diffTrees: the merge of two cursors on the calling thread, and once it has
// gone on long enough, the rest cut into chunks merged on threads of their
// own, whose lines the calling thread writes chunk after chunk.
#include "tree/tree_diff.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/die.h"
#include "base/workers.h"
#include "io/pages_ahead.h"
#include "tree/diff_cursor.h"
#include "tree/diff_cuts.h"
#include "tree/diff_leaf_run.h"
#include "tree/records.h"

namespace merkfix {

namespace {

// Lines are handed on in texts of about this size, or sooner when the merge
// finds few (at each tick of the merge, in the chunk being written): a
// reader at the other end of a pipe sees each line soon after it is found.
constexpr size_t kText = size_t{128} << 10;
// A chunk holds at most this many bytes of lines not yet written: one ahead
// of the chunk being written waits there, so memory does not grow with the
// lines. The lines of a chunk of 2^14 leaves of either tree with keys of up
// to 60 bytes fit whole, so that such chunks need not wait for the one
// being written.
constexpr size_t kHeld = size_t{4} << 20;
// Chunks cut but not yet written, per thread.
constexpr int64_t kAheadPerThread = 2;
// The writing thread looks at the sink's idle this often while it waits.
constexpr auto kIdleWait = std::chrono::milliseconds(10);
// Merges a chunk's two cursors: the descent, a stretch at a time, while it
// skips at least as many leaves as it visits. Once a stretch skips fewer,
// the trees share next to no subtrees there, and the descent would only
// read a branch record for nearly every leaf (a cache miss each) to split
// subtrees down to single leaves: the rest of the chunk is merged as two
// runs of leaves, its branches only checked, in file order.
template <class Emit, class Tick>
MergeEnd mergeChunk(DiffCursor& a, DiffCursor& b, const DiffChunk& keys, int64_t stretch,
                    DiffResult* r, Emit& emit, Tick& tick) {
  // The leaves left of both fronts have been compared, or skipped.
  const auto passed = [&] {
    return (a.empty() ? keys.hi[0] : a.front()) + (b.empty() ? keys.hi[1] : b.front());
  };
  for (;;) {
    const int64_t visits = a.visits() + b.visits(), from = passed();
    const int64_t limit = stretch < INT64_MAX - visits ? visits + stretch : INT64_MAX;
    const MergeEnd end = mergeCursors(a, b, r, limit, emit, tick);
    if (end != MergeEnd::kPaused) return end;
    const int64_t visited = a.visits() + b.visits() - visits;
    if (passed() - from - visited >= visited) continue;
    DiffLeafRun x = a.leafRun(), y = b.leafRun();
    const MergeEnd runs = mergeLeafRuns(x, y, r, emit, tick);
    a.follow(x.last());
    b.follow(y.last());
    return runs;
  }
}

// A chunk of the keys being merged, and its lines.
struct Chunk {
  DiffChunk keys;
  // Guarded by Chunks::mutex_ while the threads run:
  std::deque<std::string> texts;  // lines found and not yet written, in order
  size_t held = 0;                // their bytes
  bool finished = false;
  bool threw = false;
  DiffResult result;             // the chunk's own, complete once finished
  std::condition_variable room;  // its thread waits here for texts to be taken
};

// The threads that merge the chunks, each taking the next chunk to cut when
// it is free, and the hand-over of their lines to the calling thread, which
// writes them chunk after chunk. At most kAheadPerThread chunks per thread
// are cut and not yet written: a ring of them, each reused once written.
class Chunks {
 public:
  Chunks(const DiffTree& first, const DiffTree& second, const DiffSink& sink, DiffCutter& cutter,
         int threads, int64_t stretch)
      : first_(first),
        second_(second),
        sink_(sink),
        cutter_(cutter),
        ring_(static_cast<size_t>(threads * kAheadPerThread)),
        threadCount_(threads),
        stretch_(std::max<int64_t>(1, stretch)) {}

  // Merges every chunk and writes their lines in order, adding what they
  // found to *r; stops at the first chunk that faults.
  void run(DiffResult* r) {
    // The threads start all before any cuts: each start maps a stack, which
    // waits for the mappings' lock while threads already at work hold it.
    std::unique_lock<std::mutex> gate(cutMutex_);
    try {
      for (int i = 0; i < threadCount_; ++i) threads_.start([this] { work(); });
    } catch (...) {
      gate.unlock();
      stop();
      throw;
    }
    gate.unlock();
    bool threw = false;
    for (;;) {
      const int64_t k = written_;
      if (!writeOut(k, &threw)) break;
      const DiffResult& c = ring_[slot(k)].result;
      r->onlyFirst += c.onlyFirst;
      r->onlySecond += c.onlySecond;
      r->changed += c.changed;
      r->recordsRead += c.recordsRead;
      if (c.fault.kind != DiffFault::Kind::kNone) {
        r->fault = c.fault;
        break;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++written_;
      }
      free_.notify_all();
    }
    stop();
    // What the chunks cut and not written read, and the cuts.
    for (int64_t k = written_ + (r->fault.kind != DiffFault::Kind::kNone); k < cut_; ++k) {
      r->recordsRead += ring_[slot(k)].result.recordsRead;
    }
    r->recordsRead += cutter_.recordsRead();
    if (threw) die(threads_.failure("diff"));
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
        c->texts.clear();
        c->held = 0;
        c->finished = c->threw = false;
        c->result = DiffResult();
      }
      const bool more = cutter_.next(&c->keys, &c->result.fault);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (more) {
          cut_ = k + 1;
        } else {
          allCut_ = true;
        }
      }
      cutting.unlock();
      if (!more) {
        found_.notify_one();
        free_.notify_all();
        return;
      }
      try {
        if (c->result.fault.kind == DiffFault::Kind::kNone) merge(*c, k);
      } catch (...) {
        finish(*c, k, true);
        throw;
      }
      finish(*c, k, false);
    }
  }

  // One chunk: its cursors start from the subtrees that hold its leaves, and
  // its lines go to its texts.
  void merge(Chunk& c, int64_t k) {
    DiffResult& r = c.result;
    DiffCursor a(first_, 0, &r), b(second_, 1, &r);
    a.follow(c.keys.after[0]);
    b.follow(c.keys.after[1]);
    std::string text;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      text = spareText();
    }
    const auto handOver = [&] {
      std::unique_lock<std::mutex> lock(mutex_);
      c.room.wait(lock, [&] { return stopped_ || c.held < kHeld; });
      if (stopped_) return false;
      c.held += text.size();
      c.texts.push_back(std::move(text));
      text = spareText();
      const bool head = k == written_;
      lock.unlock();
      if (head) found_.notify_one();
      return true;
    };
    if (a.cover(c.keys.lo[0], c.keys.hi[0]) && b.cover(c.keys.lo[1], c.keys.hi[1])) {
      a.mapCovered();
      b.mapCovered();
      const auto emit = [&](DiffKind kind, Bytes key) {
        sink_.format(kind, key, &text);
        return text.size() < kText || handOver();
      };
      // The lines of a chunk that is not being written wait for a full
      // text: a few handed over at each tick would be copied when written.
      const auto tick = [&] {
        if (text.empty()) return true;
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          if (k != written_ && !stopped_) return true;
        }
        return handOver();
      };
      const MergeEnd end = mergeChunk(a, b, c.keys, stretch_, &r, emit, tick);
      // The leaves visited last lie below the chunk's end in each tree.
      if (end == MergeEnd::kDone && a.below(c.keys.before[0])) b.below(c.keys.before[1]);
      a.unmapCovered();
      b.unmapCovered();
    }
    if (!text.empty()) handOver();
  }

  // A text for lines, emptied: one written before, or a new one. Texts are
  // used again rather than freed and allocated anew, one every kText bytes
  // of lines.
  // Requires: mutex_ held.
  std::string spareText() {
    std::string text;
    if (spare_.empty()) {
      text.reserve(kText + kText / 8);
    } else {
      text = std::move(spare_.back());
      spare_.pop_back();
      text.clear();
    }
    return text;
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

  // Writes chunk k's lines as they come, until it has finished. Returns
  // false when there is no chunk k (all were written) or its thread threw.
  bool writeOut(int64_t k, bool* threw) {
    Chunk& c = ring_[slot(k)];
    std::vector<std::string> texts;
    for (;;) {
      bool finished;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        found_.wait_for(lock, kIdleWait, [&] {
          return (k < cut_ && (!c.texts.empty() || c.finished)) || (allCut_ && k >= cut_);
        });
        if (k >= cut_) {
          if (allCut_) return false;
          lock.unlock();
          if (sink_.idle) sink_.idle();
          continue;
        }
        finished = c.finished;
        while (!c.texts.empty()) {
          c.held -= c.texts.front().size();
          texts.push_back(std::move(c.texts.front()));
          c.texts.pop_front();
        }
        if (finished && c.threw) {
          *threw = true;
          return false;
        }
      }
      c.room.notify_one();
      for (const std::string& t : texts) sink_.write(t);
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::string& t : texts) spare_.push_back(std::move(t));
      }
      texts.clear();
      if (sink_.idle) sink_.idle();
      if (finished) return true;
    }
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
  const DiffSink& sink_;
  DiffCutter& cutter_;
  std::vector<Chunk> ring_;
  const int threadCount_;
  const int64_t stretch_;  // leaves a chunk's descent visits between its looks at what it skips
  std::mutex cutMutex_;    // held by the thread that cuts the next chunk
  std::mutex mutex_;
  std::condition_variable found_;  // the chunk being written has lines, or has finished
  std::condition_variable free_;   // a chunk was written, or the threads are to stop
  int64_t cut_ = 0;                // chunks cut so far
  int64_t written_ = 0;            // chunks written so far
  bool allCut_ = false;
  bool stopped_ = false;
  std::vector<std::string> spare_;  // texts written, to be used again
  Workers threads_;                 // last: joined before the rest goes
};

}  // namespace

DiffResult diffTrees(const DiffTree& first, const DiffTree& second, const DiffSink& sink,
                     const DiffOptions& options) {
  for (const DiffTree* t : {&first, &second}) {
    for (Bytes view : {t->nodes, t->leaves, t->kvs}) adviseRandom(view);
  }
  DiffResult r;
  DiffCursor a(first, 0, &r), b(second, 1, &r);
  const int64_t count[2] = {a.leafCount(), b.leafCount()};
  if (!a.cover(0, count[0]) || !b.cover(0, count[1])) return r;

  // On this thread the lines go out at each tick, or when they fill a text.
  std::string text;
  const auto emit = [&](DiffKind kind, Bytes key) {
    sink.format(kind, key, &text);
    if (text.size() >= kText) {
      sink.write(text);
      text.clear();
    }
    return true;
  };
  const auto tick = [&] {
    if (!text.empty()) sink.write(text);
    text.clear();
    if (sink.idle) sink.idle();
    return true;
  };
  if (mergeCursors(a, b, &r, options.switchAfter, emit, tick) == MergeEnd::kPaused) {
    // The merge goes on everywhere: the keys left of both fronts are done,
    // and the rest is cut into chunks when it is large enough to share out.
    const int64_t from[2] = {a.front(), b.front()};
    const int64_t rest = count[0] - from[0] + count[1] - from[1];
    const int64_t chunk = std::max<int64_t>(1, options.chunkLeaves);
    if (rest > 4 * chunk) {
      tick();
      const DiffBound last[2] = {a.last(), b.last()};
      DiffCutter cutter(first, second, from, last, chunk);
      Chunks(first, second, sink, cutter, std::max(1, options.workers), options.stretchVisits)
          .run(&r);
      return r;
    }
    mergeCursors(a, b, &r, INT64_MAX, emit, tick);
  }
  if (!text.empty()) sink.write(text);
  return r;
}

}  // namespace merkfix
