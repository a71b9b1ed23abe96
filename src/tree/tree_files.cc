// countRecords, the messages of the record checks, and rootHash.
#include "tree/tree_files.h"

#include <cinttypes>

#include "tree/records.h"

namespace merkfix {

// Checks the sizes of a tree's two record files, words the errors that the record checks report,
// and picks the root hash. Sizes come in as bytes and leave as record counts, written to the
// caller's struct only once every check has passed, so after an error it keeps its old values. An
// empty Error means success. Nothing here opens a file or keeps state between calls.
Error countRecords(uint64_t nodesBytes, uint64_t leavesBytes, size_t recordSize,
                   const std::string& leavesPath, RecordCounts* out) {
  // Full-record files come through countFullRecords, which names the file
  // whose length is not whole records before this.
  if (nodesBytes % recordSize != 0 || leavesBytes % recordSize != 0) {
    return format("урезанные файлы не кратны %zu", recordSize);
  }
  const int64_t branches = static_cast<int64_t>(nodesBytes / recordSize);
  const int64_t leaves = static_cast<int64_t>(leavesBytes / recordSize);
  // Two empty files pass as an empty tree, and a single leaf needs no branch (1 == 0 + 1). Five
  // branches without leaves fail, since 0 != 6.
  if ((leaves > 0 || branches > 0) && leaves != branches + 1) {
    return format("несогласованно: веток %" PRId64 ", листьев %" PRId64, branches, leaves);
  }
  if (leaves > int64_t{UINT32_MAX}) {
    return format("%s: листьев %" PRId64 ", больше %" PRIu32, leavesPath.c_str(), leaves,
                  UINT32_MAX);
  }
  *out = RecordCounts{branches, leaves};
  return {};
}

Error countFullRecords(const std::string& nodesPath, uint64_t nodesBytes,
                       const std::string& leavesPath, uint64_t leavesBytes, RecordCounts* out) {
  // Nodes are tested before leaves, so when both lengths are bad the nodes file is the one named.
  // For example, 100 bytes leave 4 over after two 48-byte records.
  if (nodesBytes % kFullSize != 0) return notWholeRecordsMessage(nodesPath, nodesBytes, kFullSize);
  if (leavesBytes % kFullSize != 0) {
    return notWholeRecordsMessage(leavesPath, leavesBytes, kFullSize);
  }
  return countRecords(nodesBytes, leavesBytes, kFullSize, leavesPath, out);
}

Error notWholeRecordsMessage(const std::string& path, uint64_t bytes, size_t recordSize) {
  return format("%s: размер %" PRIu64 " не кратен %zu", path.c_str(), bytes, recordSize);
}

Error branchFaultMessage(const std::string& nodesPath, const BranchFault& fault) {
  // %s needs a real string, so pass only a fault that was found: a default BranchFault has a null
  // what.
  return format("%s: ветка %" PRId64 ": %s", nodesPath.c_str(), fault.branch, fault.what);
}

Error entryPastEndMessage(const std::string& leavesPath, int64_t leaf, const std::string& kvsPath) {
  return format("%s: лист %" PRId64 ": запись kv за концом файла %s", leavesPath.c_str(), leaf,
                kvsPath.c_str());
}

Error keyOrderMessage(const std::string& leavesPath, int64_t leaf, int64_t previous) {
  return format("%s: лист %" PRId64 ": ключ не больше ключа листа %" PRId64, leavesPath.c_str(),
                leaf, previous);
}

Error changedMessage(const std::string& path) {
  return format("%s: файл изменился во время работы", path.c_str());
}

const uint8_t* rootHash(Bytes nodes48, Bytes leaves48) {
  // Branches are stored in post-order, which puts the root last: 144 bytes are 3 records, so index
  // 2. A view shorter than one record would give index -1.
  if (!nodes48.empty())
    return hashAt(nodes48, static_cast<int64_t>(nodes48.size() / kFullSize) - 1);
  if (leaves48.size() == kFullSize) return hashAt(leaves48, 0);
  return nullptr;
}

}  // namespace merkfix
