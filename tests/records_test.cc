// Record decoding, child location and the hashed byte strings, on known answers
// written out by hand.
#include "tree/records.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "testutil.h"
#include "tree/preimage.h"

namespace merkfix {
namespace {

using test::unhex;

std::vector<uint8_t> branchRecord(int height, int pendingTrees, uint32_t version,
                                  uint32_t leafCount, uint32_t rightFirstLeaf) {
  std::vector<uint8_t> r(16, 0);
  r[0] = height;
  r[1] = pendingTrees;
  std::memcpy(&r[4], &version, 4);
  std::memcpy(&r[8], &leafCount, 4);
  std::memcpy(&r[12], &rightFirstLeaf, 4);
  return r;
}

TEST(Preimage, VarintWidths) {
  struct Case {
    int64_t x;
    const char* zigzag;  // putVarint: 2x as a base-128 varint
  } cases[] = {
      {0, "00 "},
      {63, "7e "},                // the last one-byte value
      {64, "80 01 "},             // the first two-byte value
      {(1 << 13) - 1, "fe 7f "},  // the last two-byte value
      {1 << 13, "80 80 01 "},     // three bytes
      {(1 << 27) - 1, "fe ff ff 7f "},
      {1 << 27, "80 80 80 80 01 "},  // five bytes from 2^27
      {4294967295, "fe ff ff ff 1f "},
      {-1, "01 "},  // zigzag of a negative value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    uint8_t buf[10];
    EXPECT_EQ(std::vector<uint8_t>(buf, putVarint(buf, c.x)), unhex(c.zigzag));
  }
}

// The key's length prefix, as the leaf head writes it before the key bytes.
TEST(Preimage, BytesPrefixWidths) {
  struct Case {
    uint32_t length;
    const char* prefix;
  } cases[] = {{0, "00 "},      {32, "20 "},       {127, "7f "},
               {128, "80 01 "}, {16383, "ff 7f "}, {16384, "80 80 01 "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t head[kLeafHeadMax];
    const size_t len = putLeafHead(head, 0, c.length);
    std::vector<uint8_t> expect = unhex("00 02 00 ");  // height 0, size 1, version 0
    const std::vector<uint8_t> prefix = unhex(c.prefix);
    expect.insert(expect.end(), prefix.begin(), prefix.end());
    EXPECT_EQ(std::vector<uint8_t>(head, head + len), expect);
  }
}

TEST(Preimage, LeafExample) {
  // Version 5, key "a", value "x": 00 02 0A 01 61 20 and SHA-256("x").
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>("x"), 1, digest);
  const uint8_t key[] = {'a'};
  uint8_t out[leafPreimageBound(1)];
  const size_t len = putLeafPreimage(out, 5, Bytes(key, 1), digest);
  std::vector<uint8_t> expect = unhex("00 02 0a 01 61 20 ");
  expect.insert(expect.end(), digest, digest + 32);
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), expect);
  EXPECT_EQ(len, 38u);

  // An empty key and the digest of an empty value.
  SHA256(nullptr, 0, digest);
  const size_t emptyLen = putLeafPreimage(out, 0, Bytes(), digest);
  expect = unhex("00 02 00 00 20 ");
  expect.insert(expect.end(), digest, digest + 32);
  EXPECT_EQ(std::vector<uint8_t>(out, out + emptyLen), expect);
}

TEST(Preimage, BranchExampleAndLargestPreimage) {
  uint8_t left[32], right[32], out[kBranchPreimageMax];
  std::memset(left, 0x11, 32);
  std::memset(right, 0x22, 32);
  std::vector<uint8_t> rec = branchRecord(1, 0, 5, 2, 1);
  size_t len = putBranchPreimage(out, readBranch(Bytes(rec), 0), left, right);
  EXPECT_EQ(len, 69u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), unhex("02 04 0a 20 "));
  EXPECT_EQ(out[36], 0x20);
  EXPECT_EQ(out[37], 0x22);

  rec = branchRecord(255, 0, 0xffffffff, 0xffffffff, 1);
  len = putBranchPreimage(out, readBranch(Bytes(rec), 0), left, right);
  EXPECT_EQ(len, kBranchPreimageMax);
  EXPECT_EQ(len, 78u);
}

TEST(Records, ChildrenOfSmallTrees) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    int64_t index;
    Children expect;
  } cases[] = {
      {"(L0 L1)", branchRecord(1, 0, 5, 2, 1), 0, {0, true, 1, true}},
      {"((L0 L1) L2) root", branchRecord(2, 0, 0, 3, 2), 1, {0, false, 2, true}},
      {"(L0 (L1 L2)) inner", branchRecord(1, 1, 0, 2, 2), 0, {1, true, 2, true}},
      {"(L0 (L1 L2)) root", branchRecord(2, 0, 0, 3, 1), 1, {0, true, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> nodes(16 * c.index, 0);
    nodes.insert(nodes.end(), c.record.begin(), c.record.end());
    const Children got = children(readBranch(Bytes(nodes), c.index), c.index);
    EXPECT_EQ(got.left, c.expect.left);
    EXPECT_EQ(got.leftIsLeaf, c.expect.leftIsLeaf);
    EXPECT_EQ(got.right, c.expect.right);
    EXPECT_EQ(got.rightIsLeaf, c.expect.rightIsLeaf);
  }
}

TEST(Records, EntryBounds) {
  // kvs: [len 1]["k"][len 2]["vv"] at offset 3, after three bytes of padding.
  std::vector<uint8_t> kvs = {9, 9, 9, 1, 0, 0, 0, 'k', 2, 0, 0, 0, 'v', 'v'};
  Entry e;
  ASSERT_TRUE(readEntry(Bytes(kvs), Leaf{0, 1, 3}, &e));
  EXPECT_EQ(std::string(e.key.begin(), e.key.end()), "k");
  EXPECT_EQ(std::string(e.value.begin(), e.value.end()), "vv");
  struct Case {
    const char* name;
    Leaf leaf;
  } bad[] = {
      {"key runs over the value length", {0, 4, 3}},
      {"value past the end", {0, 0, 7}},  // reads value length 'k' 2 0 0
      {"offset past the end", {0, 0, 15}},
      {"offset near 2^64", {0, 0, ~uint64_t{0} - 3}},
      {"key length near 2^32", {0, 0xffffffff, 3}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readEntry(Bytes(kvs), c.leaf, &e));
  }
}

}  // namespace
}  // namespace merkfix
