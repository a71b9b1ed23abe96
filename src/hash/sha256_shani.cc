// The single-message kernel on the x86 SHA extensions: whole blocks are
// compressed straight from the caller's bytes, and the last partial block
// with its padding is put together in registers.
#include "hash/sha256_shani_rounds.h"

namespace merkfix {

void sha256ShaNi(const uint8_t* data, size_t len, uint8_t* out) {
  State s = initialState();
  const size_t full = len / 64;
  for (size_t b = 0; b < full; b++) {
    const uint8_t* p = data + 64 * b;
    compress(s, loadWords(p), loadWords(p + 16), loadWords(p + 32), loadWords(p + 48));
  }

  // The last block or two are built in registers, not in a buffer: a load
  // from bytes just stored piecemeal would wait for the stores to retire.
  const size_t rest = len % 64;
  const uint8_t* p = data + 64 * full;
  const __m128i w0 = restWords(p, rest, len, 0);
  const __m128i w1 = restWords(p, rest, len, 1);
  const __m128i w2 = restWords(p, rest, len, 2);
  const __m128i w3 = restWords(p, rest, len, 3);
  if (rest < 56) {
    compress(s, w0, w1, w2, _mm_or_si128(w3, lengthWords(len)));
  } else {
    compress(s, w0, w1, w2, w3);
    const __m128i zero = _mm_setzero_si128();
    compress(s, zero, zero, zero, lengthWords(len));
  }
  storeDigest(s, out);
}

}  // namespace merkfix
