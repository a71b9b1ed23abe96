// The get mode: a tree's full-record files and keys in, what the tree holds
// for each key out, one line a key in the order given.
#include <string>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/page_plan.h"
#include "io/writer.h"
#include "tree/lookup.h"
#include "tree/records.h"
#include "tree/tree_files.h"

namespace merkfix {

int get(const std::string& nodes48, const std::string& leaves48, const std::string& kvs,
        std::span<const Bytes> keys) {
  // The answer is the status, as cmp's: trouble must not read as a "no".
  setFailureStatus(2);
  MappedInput nodes = mapInput(nodes48);
  MappedInput leaves = mapInput(leaves48);
  MappedInput kv = mapInput(kvs);
  RecordCounts records;
  die(countFullRecords(nodes48, nodes.view.size(), leaves48, leaves.view.size(), &records));
  // The lines must not land in a file that the run reads.
  const std::vector<NamedFile> inputs = {{nodes.id, nodes48}, {leaves.id, leaves48}, {kv.id, kvs}};
  die(refuseStdout(inputs));

  // An empty tree holds no key.
  LookupResult found;
  found.keys.resize(keys.size());
  if (records.leaves > 0) {
    found = lookupKeys(
        {nodes.view, leaves.view, kv.view}, keys,
        LookupOptions{.workers = affinityCpuCount(),
                      .randomAccess = planRun(RunFacts{.mode = RunMode::kLookup}).randomAccess});
    die(found.failure);
    if (found.fault.kind != LookupFault::Kind::kNone) {
      fatal(lookupFaultMessage(found.fault, nodes48, leaves48, kvs));
    }
  }

  std::string lines;
  bool all = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    const KeyFound& k = found.keys[i];
    all &= k.present;
    if (!k.present) {
      appendKeyLine(lines, keys[i], false, 0, {});
      continue;
    }
    const PathNode& n = found.parts[static_cast<size_t>(k.part)].nodes[static_cast<size_t>(k.leaf)];
    appendKeyLine(lines, keys[i], true, n.record.version, n.entry.value);
  }
  die(writeStdout(lines));
  release(kv);
  release(leaves);
  release(nodes);
  return all ? 0 : 1;
}

}  // namespace merkfix
