// The program's one hashing interface: SHA-256 of one message, or of many
// independent messages at once. The kernels behind it are picked once at
// start from the CPU's features; callers never see which one runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace merkfix {

// One message: out receives the 32-byte digest.
// Requires: data points at len readable bytes (any alignment; may be null
// when len is 0); out has room for 32 bytes and may alias data.
void sha256(const uint8_t* data, size_t len, uint8_t* out);

// One of many independent messages for sha256Many.
struct HashJob {
  const uint8_t* data;
  size_t len;
  uint8_t* out;
};

// The number of 64-byte blocks SHA-256 hashes for a message of len bytes: the
// message, the 0x80 byte and the 8-byte length, rounded up to whole blocks.
constexpr size_t sha256PaddedBlocks(size_t len) { return (len + 72) / 64; }

// sha256Many hashes a message of more than this many padded blocks on its
// own, one message at a time: long messages rarely share a block count.
constexpr size_t kManyMaxBlocks = 8;

// Hashes n independent messages of any lengths (0 included); out buffers must not overlap any
// input. Fastest when n is at least a few times sha256Lanes() and lengths are similar. The jobs may
// be in any order; each out receives the digest of its own job. Requires: no out overlaps any job's
// data or another job's out.
void sha256Many(const HashJob* jobs, size_t n);

// SHA-256 of a message given in parts, for a message too long to gather in
// one buffer (a leaf preimage holds the whole key). Runs on the library's
// incremental interface; short messages are faster through sha256 and
// sha256Many.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Appends len bytes to the message.
  // Requires: data points at len readable bytes (may be null when len is 0).
  void update(const uint8_t* data, size_t len);

  // Writes the message's 32-byte digest to out; the stream is then spent.
  void finish(uint8_t* out);

  // Room for the library's context, which this header does not name.
  static constexpr size_t kStateSize = 128;

 private:
  alignas(16) unsigned char state_[kStateSize];
};

// The lane width of the multi-buffer kernel in use (32 with AVX-512, in two sets of 16; 1
// without a multi-buffer kernel).
size_t sha256Lanes();

// A short name of the kernels in use, e.g. "avx512x16+shani", "shani", "openssl".
const char* sha256KernelName();

}  // namespace merkfix
