// The interleaving kernels on the x86 SHA extensions: two or four
// independent messages in one call. One message's round instructions form a
// single chain, each waiting for the one before; the other messages' rounds
// fill those waits. Whole blocks are compressed straight from the caller's
// bytes; each message's last block or two are put together in registers.
//
// Each lane keeps six registers busy (its state and four schedule words), so
// beyond two lanes they no longer fit in the sixteen XMM registers and the
// compiler spills some. Where the round instruction's latency is short
// against its issue rate (AMD Zen 3) two lanes fill its waits and four gain
// little more; where it is long (AMD Zen 5: four messages keep it busy, two
// leave it idle part of the time) four pay over two, more on two-block
// messages than on one-block ones, where a call's fixed work weighs more
// (BM_Many and BM_X16PartialLanes on shanix4+shani and shanix2+shani, the
// README's speed table; and whole runs of refill and verify,
// bench/RESULTS.md). Tried on Zen 5 and left out: four lanes with their
// schedules in memory and only the states in registers (no faster), and
// five or six lanes (slower than four).
#include "hash/sha256_lanes.h"
#include "hash/sha256_shani_rounds.h"

namespace merkfix {
namespace {

// Each lane's schedule in registers.
struct ShaNiInterleaved : ShaNiLanes {
  template <size_t K>
  static void compress(Lane* const* lanes, State* state, size_t from, size_t until) {
    compressInRegisters<ShaNiInterleaved, K>(lanes, state, from, until);
  }
};

}  // namespace

void sha256x2ShaNiRun(const HashJob* jobs, size_t n) {
  hashRun<ShaNiInterleaved, kX2ShaNiLanes>(jobs, n);
}

void sha256x2ShaNi(const HashJob* const* jobs, size_t n) {
  hashLanes<ShaNiInterleaved, kX2ShaNiLanes>(jobs, n);
}

void sha256x4ShaNiRun(const HashJob* jobs, size_t n) {
  hashRun<ShaNiInterleaved, kX4ShaNiLanes>(jobs, n);
}

void sha256x4ShaNi(const HashJob* const* jobs, size_t n) {
  hashLanes<ShaNiInterleaved, kX4ShaNiLanes>(jobs, n);
}

}  // namespace merkfix
