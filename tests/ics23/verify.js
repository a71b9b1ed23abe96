// Checks merkfix's proofs with the ICS-23 reference library, under the proof
// spec that merkfix documents for its trees, written out here field by field
// (the library ships the same one ready-made). Prints one line for each
// check: "accepted" or "rejected: <why>".
//
//   node verify.js vectors <lines>
//     Each line a test vector {"key", "value", "root", "proof"} (hex): a
//     membership proof where the value is not empty, else non-membership.
//   node verify.js batch <proof> <lines>
//     A binary CommitmentProof, and the lines prove printed for it:
//     "<key> <version> <value>" or "<key> -", then "ROOT <hex>".
"use strict";
const fs = require("fs");
const ics23 = require("@confio/ics23");

const fromHex = (s) => Uint8Array.from(Buffer.from(s, "hex"));
const { HashOp, LengthOp } = ics23.ics23;
const spec = {
  leafSpec: {
    prefix: Uint8Array.from([0]),
    hash: HashOp.SHA256,
    prehashKey: HashOp.NO_HASH,
    prehashValue: HashOp.SHA256,
    length: LengthOp.VAR_PROTO,
  },
  innerSpec: {
    childOrder: [0, 1],
    childSize: 33,
    minPrefixLength: 4,
    maxPrefixLength: 12,
    hash: HashOp.SHA256,
  },
};

function check(proofBytes, root, key, value) {
  let proof;
  try {
    proof = ics23.ics23.CommitmentProof.decode(proofBytes);
  } catch (e) {
    return "rejected: " + e.message;
  }
  const ok =
    value === null
      ? ics23.verifyNonMembership(proof, spec, root, key)
      : ics23.verifyMembership(proof, spec, root, key, value);
  return ok ? "accepted" : "rejected: the library says no";
}

const mode = process.argv[2];
if (!(mode === "vectors" && process.argv.length === 4) &&
    !(mode === "batch" && process.argv.length === 5)) {
  console.error("usage: node verify.js vectors <lines> | batch <proof> <lines>");
  process.exit(2);
}
const input = fs.readFileSync(process.argv[process.argv.length - 1], "utf8")
  .split("\n")
  .filter((l) => l.length > 0);
const out = [];
if (mode === "vectors") {
  for (const line of input) {
    const v = JSON.parse(line);
    out.push(check(fromHex(v.proof), fromHex(v.root), fromHex(v.key),
                   v.value === "" ? null : fromHex(v.value)));
  }
} else {
  const proof = Uint8Array.from(fs.readFileSync(process.argv[3]));
  const rootLine = input.find((l) => l.startsWith("ROOT "));
  const root = fromHex(rootLine.slice(5));
  for (const line of input) {
    if (line.startsWith("ROOT ")) continue;
    const f = line.split(" ");
    out.push(check(proof, root, fromHex(f[0]), f[1] === "-" ? null : fromHex(f[2] || "")));
  }
}
process.stdout.write(out.map((l) => l + "\n").join(""));
