// The prove mode: a tree's full-record files and keys in, one ICS-23
// commitment proof of what the tree holds for them out (or the test vectors'
// JSON objects), and the lines of get with the root the proofs lead to.
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/mapping.h"
#include "app/modes.h"
#include "app/proof_steps.h"
#include "app/result_lines.h"
#include "base/die.h"
#include "io/cpus.h"
#include "io/files.h"
#include "io/mapped.h"
#include "io/outputs.h"
#include "io/page_plan.h"
#include "io/write_back.h"
#include "io/writer.h"
#include "proto/ics23.h"
#include "tree/lookup.h"
#include "tree/records.h"
#include "tree/tree_files.h"

namespace merkfix {

namespace {

// The existence proofs of the leaves that the keys' proofs use, each made
// once however many keys use it, and checked against what the proof format
// can carry: a proof a standard verifier would refuse is never written.
class Proofs {
 public:
  Proofs(const LookupResult& found, const std::string& nodesPath, const std::string& leavesPath)
      : found_(found), nodesPath_(nodesPath), leavesPath_(leavesPath) {}

  // The existence proof of the leaf at node `node` of part `part`.
  const ics23::ExistenceProof* of(int32_t part, int32_t node) {
    auto [it, added] = made_.try_emplace({part, node}, nullptr);
    if (added) it->second = make(found_.parts[static_cast<size_t>(part)], node);
    return it->second;
  }

 private:
  struct Made {
    uint8_t leafPrefix[kLeafPrefixMax];
    ics23::ExistenceProof proof;
  };

  const ics23::ExistenceProof* make(const LookupPart& part, int32_t node) {
    const PathNode& leaf = part.nodes[static_cast<size_t>(node)];
    if (const char* why = leafCannotCarry(leaf.entry.key, leaf.entry.value)) {
      fatal(format("%s: лист %" PRId64 ": %s", leavesPath_.c_str(), leaf.index, why));
    }
    Made& m = made_proofs_.emplace_back();
    m.proof.key = leaf.entry.key;
    m.proof.value = leaf.entry.value;
    m.proof.leafPrefix = Bytes(m.leafPrefix, putLeafOpPrefix(m.leafPrefix, leaf.record.version));
    for (const PathNode* n = &leaf; n->parent >= 0;) {
      const size_t up = static_cast<size_t>(n->parent);
      const PathNode& parent = part.nodes[up];
      ics23::InnerOp& op = m.proof.path.emplace_back();
      if (const char* why =
              putInnerOp(parent.branch, n->leftOfParent, part.hashes[up].data(), &op)) {
        fatal(format("%s: ветка %" PRId64 ": %s", nodesPath_.c_str(), parent.index, why));
      }
      n = &parent;
    }
    return &m.proof;
  }

  const LookupResult& found_;
  const std::string& nodesPath_;
  const std::string& leavesPath_;
  std::map<std::pair<int32_t, int32_t>, const ics23::ExistenceProof*> made_;
  std::deque<Made> made_proofs_;  // addresses stay put as it grows
};

}  // namespace

void prove(const std::string& nodes48, const std::string& leaves48, const std::string& kvs,
           const std::string& out, std::span<const Bytes> keys, bool json) {
  MappedInput nodes = mapInput(nodes48);
  MappedInput leaves = mapInput(leaves48);
  MappedInput kv = mapInput(kvs);
  RecordCounts records;
  die(countFullRecords(nodes48, nodes.view.size(), leaves48, leaves.view.size(), &records));
  if (records.leaves == 0) {
    fatal(
        format("%s: дерево пусто: нет корня, к которому вели бы доказательства", leaves48.c_str()));
  }

  // Standard output carries the proof or the lines, never into an input;
  // a binary proof never goes to a terminal.
  const NamedFile inputs[] = {{nodes.id, nodes48}, {leaves.id, leaves48}, {kv.id, kvs}};
  const bool toStdout = out == "-";
  if (toStdout && !json) die(refuseTerminalStdout());
  die(refuseStdout(inputs));
  std::vector<Output> outs;
  if (!toStdout) {
    die(prepareOutputs({&out, 1}, 0644, inputs, OutputOptions{.resultsToStdout = true}, &outs));
  }

  const LookupResult found = lookupKeys(
      {nodes.view, leaves.view, kv.view}, keys,
      LookupOptions{.workers = affinityCpuCount(),
                    .proofs = true,
                    .randomAccess = planRun(RunFacts{.mode = RunMode::kLookup}).randomAccess});
  die(found.failure);
  if (found.fault.kind != LookupFault::Kind::kNone) {
    fatal(lookupFaultMessage(found.fault, nodes48, leaves48, kvs));
  }

  Proofs proofs(found, nodes48, leaves48);
  std::vector<ics23::KeyProof> keyProofs(keys.size());
  std::string lines;
  for (size_t i = 0; i < keys.size(); ++i) {
    const KeyFound& k = found.keys[i];
    ics23::KeyProof& kp = keyProofs[i];
    kp.key = keys[i];
    if (k.present) {
      kp.exist = proofs.of(k.part, k.leaf);
      appendKeyLine(lines, keys[i], true,
                    found.parts[static_cast<size_t>(k.part)]
                        .nodes[static_cast<size_t>(k.leaf)]
                        .record.version,
                    kp.exist->value);
      continue;
    }
    if (k.leaf >= 0) kp.left = proofs.of(k.part, k.leaf);
    if (k.right >= 0) kp.right = proofs.of(k.part, k.right);
    appendKeyLine(lines, keys[i], false, 0, {});
  }
  const Bytes root(found.parts[0].rootHash.data(), kDigestSize);
  appendRootLine(lines, root);

  std::vector<uint8_t> bytes;
  if (json) {
    // One test vector a line: {"key", "value", "root", "proof"} in hex.
    std::string text, rootHex;
    appendHex(rootHex, root);
    std::vector<uint8_t> one;
    for (const ics23::KeyProof& kp : keyProofs) {
      one.clear();
      ics23::appendCommitmentProof(&one, {&kp, 1});
      text += "{\"key\":\"";
      appendHex(text, kp.key);
      text += "\",\"value\":\"";
      if (kp.exist != nullptr) appendHex(text, kp.exist->value);
      text += "\",\"root\":\"" + rootHex + "\",\"proof\":\"";
      appendHex(text, one);
      text += "\"}\n";
    }
    bytes.assign(text.begin(), text.end());
  } else {
    ics23::appendCommitmentProof(&bytes, keyProofs);
  }

  if (toStdout) {
    die(writeStdout(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    die(syncOutput(STDOUT_FILENO, out));
  } else {
    const uint64_t size = bytes.size();
    die(sizeOutputs(outs, {&size, 1}));
    std::memcpy(outs[0].file.view.data(), bytes.data(), bytes.size());
    die(replaceOutputs(outs));
    die(writeStdout(lines));
  }
  release(kv);
  release(leaves);
  release(nodes);
}

}  // namespace merkfix
