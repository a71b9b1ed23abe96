// The proof writer: each message's size is found first, so that the length
// of every nested message is known before its bytes, which are then written
// in one pass into a buffer of the final size.
#include "proto/ics23.h"

#include <cstring>

#include "base/varint.h"
#include "proto/wire.h"

namespace merkfix::ics23 {

namespace {

// The hash and length ops of the spec, by their values in proofs.proto.
constexpr uint64_t kSha256 = 1;    // HashOp.SHA256 (HashOp.NO_HASH is 0)
constexpr uint64_t kVarProto = 1;  // LengthOp.VAR_PROTO

constexpr uint64_t tag(uint64_t field, int wireType) { return field << 3 | wireType; }

// The bytes of a length-delimited field whose contents take `length`.
size_t fieldSize(uint64_t field, size_t length) {
  return uvarintSize(tag(field, kWireLength)) + uvarintSize(length) + length;
}
size_t bytesSize(uint64_t field, Bytes b) { return b.empty() ? 0 : fieldSize(field, b.size()); }
size_t enumSize(uint64_t field, uint64_t v) {
  return v == 0 ? 0 : uvarintSize(tag(field, kWireVarint)) + uvarintSize(v);
}

uint8_t* putHead(uint8_t* p, uint64_t field, size_t length) {
  p = putUvarint(p, tag(field, kWireLength));
  return putUvarint(p, length);
}
uint8_t* putBytes(uint8_t* p, uint64_t field, Bytes b) {
  if (b.empty()) return p;
  p = putHead(p, field, b.size());
  std::memcpy(p, b.data(), b.size());
  return p + b.size();
}
uint8_t* putEnum(uint8_t* p, uint64_t field, uint64_t v) {
  if (v == 0) return p;
  return putUvarint(putUvarint(p, tag(field, kWireVarint)), v);
}

// LeafOp: hash 1, prehash_key 2, prehash_value 3, length 4, prefix 5.
size_t leafSize(Bytes prefix) {
  return enumSize(1, kSha256) + enumSize(3, kSha256) + enumSize(4, kVarProto) +
         bytesSize(5, prefix);
}
uint8_t* putLeaf(uint8_t* p, Bytes prefix) {
  p = putEnum(p, 1, kSha256);
  p = putEnum(p, 3, kSha256);
  p = putEnum(p, 4, kVarProto);
  return putBytes(p, 5, prefix);
}

// InnerOp: hash 1, prefix 2, suffix 3.
size_t innerSize(const InnerOp& op) {
  return enumSize(1, kSha256) + bytesSize(2, op.prefix()) + bytesSize(3, op.suffix());
}
uint8_t* putInner(uint8_t* p, const InnerOp& op) {
  p = putEnum(p, 1, kSha256);
  p = putBytes(p, 2, op.prefix());
  return putBytes(p, 3, op.suffix());
}

// ExistenceProof: key 1, value 2, leaf 3, path 4 (repeated).
size_t existSize(const ExistenceProof& e) {
  size_t n = bytesSize(1, e.key) + bytesSize(2, e.value) + fieldSize(3, leafSize(e.leafPrefix));
  for (const InnerOp& op : e.path) n += fieldSize(4, innerSize(op));
  return n;
}
uint8_t* putExist(uint8_t* p, const ExistenceProof& e) {
  p = putBytes(p, 1, e.key);
  p = putBytes(p, 2, e.value);
  p = putLeaf(putHead(p, 3, leafSize(e.leafPrefix)), e.leafPrefix);
  for (const InnerOp& op : e.path) p = putInner(putHead(p, 4, innerSize(op)), op);
  return p;
}

// NonExistenceProof: key 1, left 2, right 3.
size_t nonexistSize(const KeyProof& k) {
  size_t n = bytesSize(1, k.key);
  if (k.left != nullptr) n += fieldSize(2, existSize(*k.left));
  if (k.right != nullptr) n += fieldSize(3, existSize(*k.right));
  return n;
}
uint8_t* putNonexist(uint8_t* p, const KeyProof& k) {
  p = putBytes(p, 1, k.key);
  if (k.left != nullptr) p = putExist(putHead(p, 2, existSize(*k.left)), *k.left);
  if (k.right != nullptr) p = putExist(putHead(p, 3, existSize(*k.right)), *k.right);
  return p;
}

// CommitmentProof and BatchEntry alike: exist 1, nonexist 2.
size_t entrySize(const KeyProof& k) {
  return k.exist != nullptr ? fieldSize(1, existSize(*k.exist)) : fieldSize(2, nonexistSize(k));
}
uint8_t* putEntry(uint8_t* p, const KeyProof& k) {
  if (k.exist != nullptr) return putExist(putHead(p, 1, existSize(*k.exist)), *k.exist);
  return putNonexist(putHead(p, 2, nonexistSize(k)), k);
}

}  // namespace

void appendCommitmentProof(std::vector<uint8_t>* out, std::span<const KeyProof> keys) {
  // CommitmentProof: batch 3; BatchProof: entries 1 (repeated).
  size_t batch = 0;
  if (keys.size() > 1) {
    for (const KeyProof& k : keys) batch += fieldSize(1, entrySize(k));
  }
  const size_t at = out->size();
  out->resize(at + (keys.size() == 1 ? entrySize(keys[0]) : fieldSize(3, batch)));
  uint8_t* p = out->data() + at;
  if (keys.size() == 1) {
    putEntry(p, keys[0]);
    return;
  }
  p = putHead(p, 3, batch);
  for (const KeyProof& k : keys) p = putEntry(putHead(p, 1, entrySize(k)), k);
}

}  // namespace merkfix::ics23
