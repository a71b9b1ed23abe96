// What refill and verify (and every mode that reads a tree) say of a tree's
// record files: their record counts and the checks on them, the messages for
// a faulty branch record or kv entry, and which hash is the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "tree/tree_check.h"

namespace merkfix {

struct RecordCounts {
  int64_t branches = 0;
  int64_t leaves = 0;
};

// The record counts of a nodes file of nodesBytes bytes and a leaves file of
// leavesBytes bytes, both of recordSize-byte records (kStrippedSize or
// kFullSize), into *out. Returns the error: a length that is not a whole
// number of records ("урезанные файлы не кратны <recordSize>": full-record
// files go through countFullRecords, which names the file first), counts that do not make a tree
// (branches or leaves, and not one more leaf than branches: branches without any leaf would have no
// leaf hashes to read), or more leaves than the 32-bit leaf indices of
// branch records reach (naming leavesPath).
[[nodiscard]] Error countRecords(uint64_t nodesBytes, uint64_t leavesBytes, size_t recordSize,
                                 const std::string& leavesPath, RecordCounts* out);

// countRecords for full-record files, a length that is not whole records
// refused naming its file and its size: "<path>: размер <bytes> не кратен 48".
[[nodiscard]] Error countFullRecords(const std::string& nodesPath, uint64_t nodesBytes,
                                     const std::string& leavesPath, uint64_t leavesBytes,
                                     RecordCounts* out);

// "<path>: размер <bytes> не кратен <recordSize>", for a file that is not
// whole records.
[[nodiscard]] Error notWholeRecordsMessage(const std::string& path, uint64_t bytes,
                                           size_t recordSize);

// "<nodesPath>: ветка <branch>: <what>", for a branch that checkBranch
// refuses.
[[nodiscard]] Error branchFaultMessage(const std::string& nodesPath, const BranchFault& fault);

// "<leavesPath>: лист <leaf>: запись kv за концом файла <kvsPath>", for a leaf
// whose kv entry reaches past the end of the kvs file.
[[nodiscard]] Error entryPastEndMessage(const std::string& leavesPath, int64_t leaf,
                                        const std::string& kvsPath);

// "<leavesPath>: лист <leaf>: ключ не больше ключа листа <previous>", for a
// leaf whose key does not ascend past the key of a leaf left of it.
[[nodiscard]] Error keyOrderMessage(const std::string& leavesPath, int64_t leaf, int64_t previous);

// "<path>: файл изменился во время работы", for an input whose records
// contradict what the checks found before the run.
[[nodiscard]] Error changedMessage(const std::string& path);

// The root hash of a tree of full records: the last branch's, or the single
// leaf's when there is no branch; null for an empty tree (or leaves without
// branches, which countRecords refuses).
const uint8_t* rootHash(Bytes nodes48, Bytes leaves48);

}  // namespace merkfix
