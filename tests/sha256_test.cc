// The hashing layer: every kernel set this CPU can run, through its dispatch
// table, on published known answers and against the library digest; the
// grouping of sha256Many; and the choice made at start.
#include "hash/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hash/sha256_impl.h"
#include "testutil.h"

namespace merkfix {
namespace {

using test::hex;

std::string libHex(const uint8_t* data, size_t len) {
  uint8_t d[32];
  sha256Lib(data, len, d);
  return hex(d, 32);
}

// A message of len bytes at offset bytes into its own allocation, which ends
// where the message ends, so that a read past it is caught by the address
// sanitizer. The bytes repeat every 251, so that swapped or repeated blocks
// change the digest.
struct Message {
  std::vector<uint8_t> buffer;
  size_t offset;
  Message(size_t len, size_t off, uint8_t seed = 0) : buffer(off + len), offset(off) {
    for (size_t i = 0; i < len; i++) buffer[off + i] = static_cast<uint8_t>((i + seed) % 251);
  }
  const uint8_t* data() const { return buffer.data() + offset; }
  size_t size() const { return buffer.size() - offset; }
};

// Every kernel set the project has, by name; one the build or the CPU lacks
// is skipped with the reason.
class Sha256Kernel : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    for (const KernelInfo& info : sha256Kernels()) {
      if (GetParam() != info.kernels.name) continue;
      if (info.missing != nullptr) GTEST_SKIP() << GetParam() << ": " << info.missing;
      k_ = info.kernels;
      return;
    }
    FAIL() << "no kernel set named " << GetParam();
  }
  Sha256Kernels k_{};
};

struct KnownAnswer {
  const char* name;
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples and the long message of its test vectors.
const std::vector<KnownAnswer>& knownAnswers() {
  static const std::vector<KnownAnswer> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 448 bits: the padding spills into a second block.
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "o"
       "pqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return cases;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST_P(Sha256Kernel, KnownAnswers) {
  for (const KnownAnswer& c : knownAnswers()) {
    SCOPED_TRACE(c.name);
    uint8_t d[32];
    k_.one(bytes(c.message), c.message.size(), d);
    EXPECT_EQ(hex(d, 32), c.digest);
  }
  // Through sha256Many: 17 of each, interleaved, so full groups, the packed
  // tail and the long message's single path all run.
  const size_t kCopies = 17;
  const size_t count = kCopies * knownAnswers().size();
  std::vector<HashJob> jobs;
  std::vector<uint8_t> out(32 * count);
  for (size_t i = 0; i < count; i++) {
    const std::string& m = knownAnswers()[i % knownAnswers().size()].message;
    jobs.push_back({bytes(m), m.size(), &out[32 * i]});
  }
  sha256ManyWith(k_, jobs.data(), jobs.size());
  for (size_t i = 0; i < count; i++) {
    const KnownAnswer& c = knownAnswers()[i % knownAnswers().size()];
    EXPECT_EQ(hex(&out[32 * i], 32), c.digest) << c.name << ", job " << i;
  }
}

// The lengths around every block edge: the padding fits in the last block up
// to 55 bytes of rest and needs another from 56; whole blocks at 64 and 128.
const size_t kEdgeLengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000};

TEST_P(Sha256Kernel, BlockEdgesMatchLibrary) {
  for (size_t len : kEdgeLengths) {
    for (size_t off : {0, 1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << "length " << len << ", offset " << off);
      const Message m(len, off);
      uint8_t d[32];
      k_.one(m.data(), len, d);
      EXPECT_EQ(hex(d, 32), libHex(m.data(), len));
    }
    // Digest in place: out may be the message itself.
    Message m(len < 32 ? 32 : len, 5);
    const std::string want = libHex(m.data(), len);
    uint8_t* p = m.buffer.data() + m.offset;
    k_.one(p, len, p);
    EXPECT_EQ(hex(p, 32), want) << "in place, length " << len;
  }
}

// Every length up to four blocks, each message at an odd offset: the short
// ones are put together from partial loads, whose every size is reached
// here. Once one at a time and once as one batch.
TEST_P(Sha256Kernel, ShortLengthsMatchLibrary) {
  constexpr size_t kCount = 257;
  std::vector<Message> msgs;
  for (size_t len = 0; len < kCount; len++) msgs.emplace_back(len, 2 * len % 16 + 1);
  std::vector<uint8_t> out(32 * kCount);
  std::vector<HashJob> jobs;
  for (size_t len = 0; len < kCount; len++) {
    k_.one(msgs[len].data(), len, &out[32 * len]);
    EXPECT_EQ(hex(&out[32 * len], 32), libHex(msgs[len].data(), len)) << "length " << len;
    jobs.push_back({msgs[len].data(), len, &out[32 * len]});
  }
  std::fill(out.begin(), out.end(), 0);
  sha256ManyWith(k_, jobs.data(), jobs.size());
  for (size_t len = 0; len < kCount; len++) {
    EXPECT_EQ(hex(&out[32 * len], 32), libHex(msgs[len].data(), len)) << "batch, length " << len;
  }
}

// The multi-buffer kernel on its own: every lane a different message (each
// at its own offset and with its own pattern phase, so a lane mix-up shows),
// all lanes or fewer, the lanes of one block count or of several. The
// messages of a case go to the kernel in calls of up to its width.
TEST_P(Sha256Kernel, LanesMatchLibrary) {
  if (k_.many == nullptr) GTEST_SKIP() << GetParam() << " has no multi-buffer kernel";
  struct Case {
    const char* name;
    size_t count;
    size_t (*length)(size_t lane);
  } cases[] = {
      {"one block, all lengths 0..55", 16, [](size_t i) { return i * 55 / 15; }},
      {"two blocks, 56..119", 16, [](size_t i) { return 56 + i * 63 / 15; }},
      {"whole blocks, 64 and 128", 16, [](size_t i) { return i % 2 == 0 ? size_t{64} : 128; }},
      // Lanes that finish early must keep their digest while others go on.
      {"mixed 0..1000", 16, [](size_t i) { return i * i * 4; }},
      {"longer first, 1000..0", 16, [](size_t i) { return (15 - i) * (15 - i) * 4; }},
      {"one lane", 1, [](size_t) { return size_t{100}; }},
      {"five lanes of a 120..183 message", 5, [](size_t i) { return 120 + i * 15; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> msgs;
    std::vector<HashJob> jobs;
    std::vector<const HashJob*> lanes;
    std::vector<uint8_t> out(32 * c.count);
    for (size_t i = 0; i < c.count; i++) msgs.emplace_back(c.length(i), i, static_cast<uint8_t>(i));
    for (size_t i = 0; i < c.count; i++)
      jobs.push_back({msgs[i].data(), msgs[i].size(), &out[32 * i]});
    for (const HashJob& j : jobs) lanes.push_back(&j);
    for (size_t at = 0; at < c.count; at += k_.lanes) {
      k_.many(lanes.data() + at, std::min(k_.lanes, c.count - at));
    }
    for (size_t i = 0; i < c.count; i++) {
      EXPECT_EQ(hex(&out[32 * i], 32), libHex(msgs[i].data(), msgs[i].size())) << "lane " << i;
    }
  }
}

// The lengths on both sides of each block edge: the padding fits in one block
// up to 55 bytes and needs a second from 56; whole blocks at 64 and 128.
const size_t kLaneEdges[] = {0, 1, 31, 32, 55, 56, 63, 64, 65, 119, 120, 127, 128};

// The multi-buffer kernel with every lane count from one to its width, each
// lane a different edge length at a different unaligned offset, so that a
// lane mixed up with another, or a lane count handled apart, shows.
TEST_P(Sha256Kernel, EveryLaneCountAtBlockEdges) {
  if (k_.many == nullptr) GTEST_SKIP() << GetParam() << " has no multi-buffer kernel";
  for (size_t n = 1; n <= k_.lanes; n++) {
    for (size_t shift = 0; shift < std::size(kLaneEdges); shift += 4) {
      SCOPED_TRACE(testing::Message() << n << " lanes, lengths from edge " << shift);
      std::vector<Message> msgs;
      std::vector<HashJob> jobs;
      std::vector<const HashJob*> lanes;
      std::vector<uint8_t> out(32 * n);
      for (size_t i = 0; i < n; i++) {
        msgs.emplace_back(kLaneEdges[(i + shift) % std::size(kLaneEdges)], i % 7 + 1,
                          static_cast<uint8_t>(i));
      }
      for (size_t i = 0; i < n; i++) jobs.push_back({msgs[i].data(), msgs[i].size(), &out[32 * i]});
      for (const HashJob& j : jobs) lanes.push_back(&j);
      k_.many(lanes.data(), n);
      for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(hex(&out[32 * i], 32), libHex(msgs[i].data(), msgs[i].size()))
            << "lane " << i << ", length " << msgs[i].size();
      }
    }
  }
}

// Batches of one block count, which sha256Many hands to the set's run where
// it has one and otherwise to full calls of the multi-buffer kernel, at batch
// sizes around the kernels' widths (two sets of sixteen lanes for AVX-512):
// both edges of the block count and lengths between, at odd offsets.
TEST_P(Sha256Kernel, BatchesOfOneBlockCount) {
  struct Shape {
    const char* name;
    size_t lo, hi;  // lengths of one block count
  } shapes[] = {{"one block", 0, 55}, {"two blocks", 56, 119}, {"three blocks", 120, 183}};
  for (const Shape& shape : shapes) {
    for (size_t n : {1, 2, 3, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100}) {
      SCOPED_TRACE(testing::Message() << shape.name << ", " << n << " jobs");
      std::vector<Message> msgs;
      std::vector<HashJob> jobs;
      std::vector<uint8_t> out(32 * n);
      for (size_t i = 0; i < n; i++) {
        const size_t len = i % 3 == 0   ? shape.lo
                           : i % 3 == 1 ? shape.hi
                                        : shape.lo + i * 7 % (shape.hi - shape.lo);
        msgs.emplace_back(len, i % 5 + 1, static_cast<uint8_t>(i));
      }
      for (size_t i = 0; i < n; i++) jobs.push_back({msgs[i].data(), msgs[i].size(), &out[32 * i]});
      sha256ManyWith(k_, jobs.data(), n);
      for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(hex(&out[32 * i], 32), libHex(msgs[i].data(), msgs[i].size())) << "job " << i;
      }
      if (k_.run == nullptr) continue;
      std::fill(out.begin(), out.end(), 0);
      k_.run(jobs.data(), n);
      for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(hex(&out[32 * i], 32), libHex(msgs[i].data(), msgs[i].size()))
            << "run, job " << i;
      }
    }
  }
}

// Batches that reach every path of sha256Many: a full group, the packed tail
// below and above the break-even, block counts mixed within one group, and
// long messages that go alone.
TEST_P(Sha256Kernel, ManyMatchesLibrary) {
  struct Case {
    const char* name;
    size_t count;
    size_t (*length)(size_t job);
  } cases[] = {
      {"empty batch", 0, [](size_t) { return size_t{0}; }},
      {"one job", 1, [](size_t) { return size_t{72}; }},
      {"15 equal: a tail only", 15, [](size_t) { return size_t{72}; }},
      {"16 equal: one full group", 16, [](size_t) { return size_t{72}; }},
      {"17 equal: a group and a single", 17, [](size_t) { return size_t{72}; }},
      // One block count throughout, at the longest that is grouped and just past it.
      {"7 of 8 blocks, 440..503", 7, [](size_t i) { return 440 + i * 10; }},
      {"5 of 9 blocks", 5, [](size_t) { return size_t{504}; }},
      {"31 of 1 and 2 blocks alternating", 31,
       [](size_t i) { return i % 2 == 0 ? size_t{32} : 80; }},
      {"33 one-block values 0..55", 33, [](size_t i) { return i % 56; }},
      {"100 values 0..200", 100, [](size_t i) { return i * 37 % 201; }},
      // Three of each block count 1..8: the tail packs different counts.
      {"3 each of 1..8 blocks", 24, [](size_t i) { return (i % 8) * 64 + 3; }},
      // 503 bytes is the longest of 8 blocks, 504 the shortest of 9.
      {"long ones mixed in", 40,
       [](size_t i) {
         return i % 7 == 0 ? 5000 : i % 7 == 3 ? 503 : i % 7 == 5 ? 504 : 40 + i;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Message> msgs;
    std::vector<HashJob> jobs;
    std::vector<uint8_t> out(32 * c.count);
    for (size_t i = 0; i < c.count; i++)
      msgs.emplace_back(c.length(i), i % 8, static_cast<uint8_t>(i));
    for (size_t i = 0; i < c.count; i++)
      jobs.push_back({msgs[i].data(), msgs[i].size(), &out[32 * i]});
    sha256ManyWith(k_, jobs.data(), jobs.size());
    for (size_t i = 0; i < c.count; i++) {
      EXPECT_EQ(hex(&out[32 * i], 32), libHex(msgs[i].data(), msgs[i].size())) << "job " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, Sha256Kernel,
                         testing::Values("avx512x16+shani", "avx512x16+openssl", "shanix4+shani",
                                         "shanix2+shani", "shani", "armv8x4+armv8", "armv8x2+armv8",
                                         "openssl"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           std::string s = p.param;
                           for (char& ch : s) ch = ch == '+' ? '_' : ch;
                           return s;
                         });

// The stream gives the one-shot digest however the message is cut: parts
// of every size around the block edges, empty parts included.
TEST(Sha256, StreamMatchesLibraryWhateverTheParts) {
  const Message m(1000, 3);
  for (size_t len : {size_t{0}, size_t{55}, size_t{64}, size_t{119}, size_t{1000}}) {
    for (size_t part : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(len) + " in parts of " + std::to_string(part));
      Sha256Stream stream;
      stream.update(nullptr, 0);
      for (size_t at = 0; at < len; at += part) {
        stream.update(m.data() + at, std::min(part, len - at));
      }
      uint8_t d[32];
      stream.finish(d);
      EXPECT_EQ(hex(d, 32), libHex(m.data(), len));
    }
  }
}

// The start-up choice: the best kernel set this CPU has (each passes its
// known answers above), used by the public calls.
TEST(Sha256, UsesBestAvailableKernels) {
  const Sha256Kernels best = sha256AvailableKernels().front();
  EXPECT_STREQ(sha256KernelName(), best.name);
  EXPECT_EQ(sha256Lanes(), best.lanes);

  const std::string abc = "abc";
  uint8_t d[32];
  sha256(bytes(abc), abc.size(), d);
  EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<uint8_t> out(32 * 20);
  std::vector<HashJob> jobs;
  for (size_t i = 0; i < 20; i++) jobs.push_back({bytes(abc), abc.size(), &out[32 * i]});
  sha256Many(jobs.data(), jobs.size());
  for (size_t i = 0; i < 20; i++) {
    EXPECT_EQ(hex(&out[32 * i], 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        << "job " << i;
  }
}

}  // namespace
}  // namespace merkfix
