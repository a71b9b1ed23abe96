// refill under a bounded address space: a key far longer than any buffer the
// leaf workers may take is hashed in place, and running out of memory
// anywhere (on the main thread, in a worker, or while starting one) ends with
// an ERROR line, never an abort.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

// A sanitizer's runtime reserves far more address space than any limit here
// allows: under one (kSanitized) the runs go without a limit.

// Runs merkfix with args under an address-space limit of kib KiB (none under
// a sanitizer), on two processors: every worker reserves a stack, so the
// limits that fit a run depend on how many workers it starts, and these are
// chosen for two, whatever the machine has.
RunResult runLimited(uint64_t kib, const std::vector<std::string>& args) {
  if (kSanitized) return runTool(args);
  std::vector<std::string> shell = {
      "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" -c 0,1 \"$@\"", MERKFIX_TASKSET,
      MERKFIX_BIN};
  shell.insert(shell.end(), args.begin(), args.end());
  return runProgram("/bin/sh", shell);
}

void putU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

TEST(RefillLimits, KeyOf600MiBUnderOneGiB) {
  // One leaf whose key is 600 MiB of zeros: a sparse kvs file, so the test
  // costs little disk. The kvs mapping alone takes most of the 1 GiB.
  constexpr uint32_t kKey = 600u << 20;
  constexpr uint32_t kVersion = 7;
  const std::string kValue = "value";
  TempDir dir;
  const std::string nodes = dir.file("nodes16"), leaves = dir.file("leaves16"),
                    kvs = dir.file("kvs");
  writeFile(nodes, "");
  uint8_t leaf[16] = {};
  putU32(leaf, kVersion);
  putU32(leaf + 4, kKey);  // entry offset 0
  writeFile(leaves, std::string(reinterpret_cast<char*>(leaf), sizeof leaf));
  {
    const int fd = ::open(kvs.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    uint8_t tail[4];
    putU32(tail, static_cast<uint32_t>(kValue.size()));
    ASSERT_EQ(::pwrite(fd, tail, 4, 0), 4);  // the key length, not read
    ASSERT_EQ(::pwrite(fd, tail, 4, 4 + off_t{kKey}), 4);
    ASSERT_EQ(::pwrite(fd, kValue.data(), kValue.size(), 8 + off_t{kKey}),
              static_cast<ssize_t>(kValue.size()));
    ::close(fd);
  }

  // The leaf hash, from the definition: 00 02, varint(2 * version),
  // varint(key length), the key, 20 and the value digest.
  uint8_t valueDigest[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(kValue.data(), kValue.size(), valueDigest, &n, EVP_sha256(), nullptr), 1);
  std::vector<uint8_t> head = {0x00, 0x02, 2 * kVersion};
  for (uint32_t k = kKey; k != 0 || head.size() == 3; k >>= 7) {
    head.push_back(static_cast<uint8_t>((k & 0x7f) | (k >> 7 != 0 ? 0x80 : 0)));
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr), 1);
  EVP_DigestUpdate(ctx, head.data(), head.size());
  const std::vector<uint8_t> zeros(1 << 20, 0);
  for (uint32_t done = 0; done < kKey; done += zeros.size()) {
    EVP_DigestUpdate(ctx, zeros.data(), zeros.size());
  }
  const uint8_t prefix = 0x20;
  EVP_DigestUpdate(ctx, &prefix, 1);
  EVP_DigestUpdate(ctx, valueDigest, 32);
  uint8_t want[32];
  EVP_DigestFinal_ex(ctx, want, &n);
  EVP_MD_CTX_free(ctx);

  RunResult r = runLimited(uint64_t{1} << 20,
                           {"refill", nodes, leaves, kvs, dir.file("n48"), dir.file("l48")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "ROOT " + hex(want, 32) + "\n");
  EXPECT_EQ(readFile(dir.file("l48")), std::string(reinterpret_cast<char*>(leaf), 16) +
                                           std::string(reinterpret_cast<char*>(want), 32));
}

TEST(RefillLimits, RunningOutOfMemoryAnywhereIsAnError) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
  if (kUnderEmulator) {
    GTEST_SKIP() << "under an emulator: limits of 20-40 MiB leave the emulator itself no room";
  }
  // Limits from too small to start threads up to enough for the run, in
  // steps fine enough that some fall between the main thread's allocations
  // and the workers' (where, depends on the libraries and the stack size).
  TempDir dir;
  const RunResult gen =
      genTree({"--leaves", "3000", "--full", dir.file("want.n48"), dir.file("want.l48"),
               dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
  bool succeeded = false;
  for (uint64_t kib = 20 << 10; kib <= 40 << 10; kib += 256) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    RunResult r = runLimited(kib, {"refill", dir.file("nodes16"), dir.file("leaves16"),
                                   dir.file("kvs"), dir.file("n48"), dir.file("l48")});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << "\n" << r.err;
    if (r.status == 1) {
      EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      succeeded = true;
      EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), gen.out);
      EXPECT_TRUE(readFile(dir.file("l48")) == readFile(dir.file("want.l48")));
    }
  }
  EXPECT_TRUE(succeeded) << "no limit was enough for the run";
}

}  // namespace
}  // namespace merkfix::test
