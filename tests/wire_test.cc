// The varint decoder and the field walker, on hand-written wire bytes.
#include "proto/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/die.h"

namespace merkfix {
namespace {

using Raw = std::vector<uint8_t>;

// n copies of byte b, then the bytes of tail.
Raw run(size_t n, uint8_t b, const Raw& tail = {}) {
  // The vector starts as n + tail.size() copies of b, and the copy then overwrites the last
  // tail.size() of them. Calls nest to build a message: run(1, 0x09, run(8, 0x0b, {0x10, 0x02}))
  // is 09, eight times 0b, then 10 02.
  Raw r(n + tail.size(), b);
  std::copy(tail.begin(), tail.end(), r.begin() + n);
  return r;
}

// Each byte gives its low seven bits, lowest group first, and a clear top bit ends the number: 96
// 01 is 22 + (1 << 7) = 150. Encodings longer than needed must decode too, as 80 00 does to 0.
TEST(Wire, ReadVarintDecodes) {
  struct Case {
    const char* name;
    Raw bytes;
    uint64_t value;
    // Bytes consumed, not bytes given: the row 05 80 80 has three bytes and uses one, so whatever
    // follows a varint must not affect it.
    size_t used;
  } cases[] = {
      {"zero", {0x00}, 0, 1},
      {"one byte max", {0x7f}, 127, 1},
      {"two bytes min", {0x80, 0x01}, 128, 2},
      {"150", {0x96, 0x01}, 150, 2},
      {"two bytes max", {0xff, 0x7f}, 16383, 2},
      {"three bytes min", {0x80, 0x80, 0x01}, 16384, 3},
      {"four bytes max", {0xff, 0xff, 0xff, 0x7f}, (1u << 28) - 1, 4},
      {"five bytes min", {0x80, 0x80, 0x80, 0x80, 0x01}, 1u << 28, 5},
      {"stops at first low byte", {0x05, 0x80, 0x80}, 5, 1},
      {"over-long zero", {0x80, 0x00}, 0, 2},
      {"over-long zero, ten bytes", run(9, 0x80, {0x00}), 0, 10},
      {"2^63", run(9, 0x80, {0x01}), uint64_t{1} << 63, 10},
      {"2^64 - 1", run(9, 0xff, {0x01}), UINT64_MAX, 10},
      {"2^64 - 1, then more", run(9, 0xff, {0x01, 0x7f}), UINT64_MAX, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Varint> v = readVarint(c.bytes);
    // ASSERT rather than EXPECT, because the next lines dereference v.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->used, c.used);
  }
}

// Nine bytes carry 63 bits, so a tenth may add only bit 63: 01 is its largest value, and 02 would
// be bit 64. An eleventh byte is refused even when the value would be zero.
TEST(Wire, ReadVarintRefuses) {
  struct Case {
    const char* name;
    Raw bytes;
  } cases[] = {
      {"empty", {}},
      {"lone continuation", {0x80}},
      {"ends inside", {0xff, 0xff}},
      {"10th byte 2", run(9, 0xff, {0x02})},
      {"10th byte 7f", run(9, 0xff, {0x7f})},
      {"10th byte 02 after 80s", run(9, 0x80, {0x02})},
      {"ends after a 10th byte with the top bit", run(10, 0xff)},
      {"11th byte needed", run(10, 0x80, {0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readVarint(c.bytes).has_value());
  }
}

// The arguments of one visitor call. The rows below expect value 0 for length-delimited fields and
// empty bytes for varints, so the argument that does not apply is compared as well.
struct Field {
  uint64_t number;
  int wireType;
  uint64_t value;
  std::string bytes;
  bool operator==(const Field&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of Field.
void PrintTo(const Field& f, std::ostream* os) {
  *os << "{" << f.number << ", " << f.wireType << ", " << f.value << ", \"" << f.bytes << "\"}";
}

// Returns the visits in message order. fields reports a malformed message as text and a good one
// as an empty string, so this function returns only for a good one; otherwise die exits the
// process.
std::vector<Field> visitAll(Bytes msg) {
  std::vector<Field> seen;
  // A malformed message ends the run as a mode ends it.
  die(fields(msg, [&](uint64_t number, int wireType, uint64_t value, Bytes bytes) {
    // The bytes are copied, so the result does not depend on the buffer behind msg.
    seen.push_back({number, wireType, value, std::string(bytes.begin(), bytes.end())});
  }));
  return seen;
}

// A tag is (number << 3) | wire type: 0x12 is 18 = 2 * 8 + 2, field 2 with wire type 2. A 64-bit
// tag leaves 61 bits for the number, hence the largest field 2^61 - 1.
TEST(Wire, FieldsVisits) {
  struct Case {
    const char* name;
    Raw bytes;
    std::vector<Field> want;
  } cases[] = {
      {"empty", {}, {}},
      {"varint", {0x08, 0x96, 0x01}, {{1, 0, 150, ""}}},
      {"bytes", {0x12, 0x03, 'a', 'b', 'c'}, {{2, 2, 0, "abc"}}},
      {"empty bytes", {0x12, 0x00}, {{2, 2, 0, ""}}},
      // The fixed fields are skipped without a call, whatever they hold.
      {"fixed32 skipped", {0x0d, 0x01, 0x02, 0x03, 0x04, 0x08, 0x01}, {{1, 0, 1, ""}}},
      {"fixed64 skipped", run(1, 0x09, run(8, 0x0b, {0x10, 0x02})), {{2, 0, 2, ""}}},
      {"fixed32 ends the message", {0x15, 0x0b, 0x0b, 0x0b, 0x0b}, {}},
      {"over-long tag", {0x88, 0x00, 0x2a}, {{1, 0, 42, ""}}},
      {"field 0", {0x00, 0x00}, {{0, 0, 0, ""}}},
      // Field 2^32 + 1 must not be cut down to field 1.
      {"field 2^32 + 1",
       {0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x2a},
       {{(1ull << 32) + 1, 0, 42, ""}}},
      {"field 2^29 - 1", {0xf8, 0xff, 0xff, 0xff, 0x0f, 0x07}, {{(1u << 29) - 1, 0, 7, ""}}},
      {"largest field", run(1, 0xf8, run(8, 0xff, {0x01, 0x03})), {{(1ull << 61) - 1, 0, 3, ""}}},
      {"largest value", run(1, 0x08, run(9, 0xff, {0x01})), {{1, 0, UINT64_MAX, ""}}},
      {"negative int32", run(1, 0x18, run(9, 0xff, {0x01})), {{3, 0, UINT64_MAX, ""}}},
      // A nested message is handed over whole, not walked.
      {"nested not walked",
       {0x1a, 0x02, 0x08, 0x01, 0x20, 0x07},
       {{3, 2, 0, std::string("\x08\x01", 2)}, {4, 0, 7, ""}}},
      {"nested garbage not walked", {0x1a, 0x01, 0x0b}, {{3, 2, 0, "\x0b"}}},
      {"repeated in order",
       {0x08, 0x01, 0x12, 0x01, 'x', 0x08, 0x02},
       {{1, 0, 1, ""}, {2, 2, 0, "x"}, {1, 0, 2, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visitAll(c.bytes), c.want);
  }
}

TEST(Wire, FieldsViewsPointIntoInput) {
  const Raw msg = {0x0a, 0x02, 0x08, 0x05, 0x12, 0x01, 'z'};
  std::vector<Bytes> views;
  EXPECT_EQ(fields(msg, [&](uint64_t, int, uint64_t, Bytes bytes) { views.push_back(bytes); }), "");
  // The indexing below needs both views, so a wrong count ends the test here.
  ASSERT_EQ(views.size(), 2u);
  // Offset 2 is past the tag 0a and the length 02. The second field starts at offset 4, so its
  // content is at 6.
  EXPECT_EQ(views[0].data(), msg.data() + 2);
  EXPECT_EQ(views[0].size(), 2u);
  EXPECT_EQ(views[1].data(), msg.data() + 6);
  // A visitor walks a nested message through the same call.
  uint64_t inner = 0;
  // views[0] holds 08 05: field 1, varint, value 5.
  EXPECT_EQ(fields(views[0],
                   [&](uint64_t number, int, uint64_t value, Bytes) {
                     if (number == 1) inner = value;
                   }),
            "");
  EXPECT_EQ(inner, 5u);
}

// die ends the process, so each case runs in a child process. The expected message is anchored at
// both ends, so any extra output on standard error fails the case too.
TEST(WireDeathTest, FieldsRefusesMalformed) {
  struct Case {
    const char* name;
    Raw bytes;
    const char* message;
  } cases[] = {
      {"lone tag continuation", {0x80}, "битый protobuf"},
      {"tag overflows", run(10, 0xff, {0x01}), "битый protobuf"},
      {"tag 10th byte 2", run(9, 0xff, {0x02}), "битый protobuf"},
      {"lone varint tag", {0x08}, "битый varint"},
      {"varint ends inside", {0x08, 0x96}, "битый varint"},
      {"varint 10th byte 7f", run(1, 0x08, run(9, 0xff, {0x7f})), "битый varint"},
      {"varint ends after 10 bytes", run(1, 0x08, run(9, 0xff, {0x80})), "битый varint"},
      {"length past end", {0x12, 0x05, 'a', 'b'}, "битая длина"},
      {"length one past end", {0x12, 0x01}, "битая длина"},
      {"length ends inside", {0x12, 0x80}, "битая длина"},
      {"lone length tag", {0x12}, "битая длина"},
      // 2^64 - 1 would wrap to a small end if added to a position.
      {"length 2^64 - 1", run(1, 0x12, run(9, 0xff, {0x01, 'a'})), "битая длина"},
      {"length overflows", run(1, 0x12, run(10, 0xff, {0x00})), "битая длина"},
      {"fixed64 7 bytes", run(1, 0x09, run(7, 0x00)), "битое фиксированное поле"},
      {"fixed64 no bytes", {0x11}, "битое фиксированное поле"},
      {"fixed32 3 bytes", {0x0d, 0x01, 0x02, 0x03}, "битое фиксированное поле"},
      {"wire type 3", {0x0b}, "неизвестный тип поля 3"},
      {"wire type 4", {0x0c}, "неизвестный тип поля 4"},
      {"wire type 6", {0x0e}, "неизвестный тип поля 6"},
      {"wire type 7 after a good field", {0x08, 0x01, 0x0f}, "неизвестный тип поля 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The view ends before bytes that would make each case whole: a walker
    // that read past its view would not fail.
    Raw padded = c.bytes;
    // For the lone tag 08, a zero read past the view would pass as its value; for 12 01, it would
    // pass as the one missing content byte.
    padded.insert(padded.end(), 16, 0x00);
    // Taken only after the insert, which may reallocate the buffer and would leave an earlier view
    // dangling.
    const Bytes view = Bytes(padded).first(c.bytes.size());
    EXPECT_EXIT(visitAll(view), testing::ExitedWithCode(1),
                std::string("^ERROR: ") + c.message + "\n$");
  }
}

}  // namespace
}  // namespace merkfix
