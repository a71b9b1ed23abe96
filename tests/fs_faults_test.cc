// Faults of the file system that the other tests do not reach: a full file
// system while the outputs are created and written, a read-only one, outputs
// under a missing directory, inputs that are devices or cannot be read. Every
// case ends with status 1 and an ERROR line, never a signal.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace merkfix::test {
namespace {

// A tmpfs mounted on a fresh directory for the object's lifetime. Mounting
// needs privileges that a test machine may not grant; ok() says whether it
// worked and why() why not.
class Tmpfs {
 public:
  explicit Tmpfs(const std::string& options) {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) ==
        0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) +
             "): mounting needs root or CAP_SYS_ADMIN";
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }
  bool remountReadOnly() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
      return true;
    }
    why_ = std::string("cannot remount read-only: ") + std::strerror(errno);
    return false;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// Writes a tree of `leaves` leaves as stripped files into dir, and its full
// leaves file as "leaves48".
void makeTree(const TempDir& dir, int leaves) {
  genTree({"--leaves", std::to_string(leaves), "--full", dir.file("nodes48"), dir.file("leaves48"),
           dir.file("nodes16"), dir.file("leaves16"), dir.file("kvs")});
}

std::vector<std::string> refillArgs(const TempDir& in, const std::string& outNodes,
                                    const std::string& outLeaves) {
  return {"refill", in.file("nodes16"), in.file("leaves16"), in.file("kvs"), outNodes, outLeaves};
}

// A command line that must fail with exactly one ERROR line.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string err;
};

void expectError(const ErrorCase& c) { EXPECT_TRUE(failedWith(runTool(c.args), c.err)) << c.name; }

// The ERROR lines that refill may give when the file system in fs has no
// room for its outputs: the reservation of one of `failing`, which needs
// `need` bytes. qemu-user takes the advice that maps a stretch for writing as
// a hint and does nothing, so under it the room runs out only where a page is
// first written, which names either output: an ERROR line still, and the
// output paths untouched.
std::vector<std::string> noRoomFor(const Tmpfs& fs, const std::vector<std::string>& failing,
                                   uint64_t need) {
  std::vector<std::string> lines;
  for (const std::string& name : failing) {
    lines.push_back("ERROR: fallocate " + fs.file(name) + ": No space left on device (нужно " +
                    std::to_string(need) + " байт, файлы по путям выходов не тронуты)\n");
  }
  if (kUnderEmulator) {
    for (const char* name : {"out.nodes48", "out.leaves48"}) {
      lines.push_back("ERROR: " + fs.file(name) +
                      ": файл изменился во время работы или недоступен\n");
    }
  }
  return lines;
}

// The names in dir that are not among keep: what a run left behind.
std::vector<std::string> leftIn(const std::string& dir, const std::vector<std::string>& keep) {
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) left.push_back(name);
  }
  return left;
}

TEST(FileSystemFaults, FullFileSystemIsReportedBeforeHashing) {
  // 1400 leaves: each output takes 17 pages. The new outputs are written
  // beside the old ones until they replace them, so room is needed for both:
  // the first row has room for neither new output, the second for one of
  // them (the two are reserved at the same time, so either may be the one
  // left without room), the third for the old outputs only. The space is
  // reserved before any of it is written, so the run stops there, saying how
  // much room it needs; the old outputs keep their bytes and no temporary
  // file is left.
  TempDir in;
  makeTree(in, 1400);
  const std::string nodes = readFile(in.file("nodes16")), leaves = readFile(in.file("leaves16")),
                    kvs = readFile(in.file("kvs"));
  const std::string old = std::string(48 * 1399, 'n');
  struct Case {
    const char* size;
    bool oldOutputs;
    std::vector<std::string> failing;  // the output that may be named
  } cases[] = {{"size=64k", false, {"out.nodes48"}},
               {"size=128k", false, {"out.nodes48", "out.leaves48"}},
               {"size=192k", true, {"out.nodes48", "out.leaves48"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Tmpfs fs(c.size);
    if (!fs.ok()) GTEST_SKIP() << fs.why();
    if (c.oldOutputs) {
      writeFile(fs.file("out.nodes48"), old);
      writeFile(fs.file("out.leaves48"), old);
    }
    RunResult r = runTool(refillArgs(in, fs.file("out.nodes48"), fs.file("out.leaves48")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> allowed = noRoomFor(fs, c.failing, 134352);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.err), allowed.end()) << r.err;
    EXPECT_EQ(readFile(in.file("nodes16")), nodes);
    EXPECT_EQ(readFile(in.file("leaves16")), leaves);
    EXPECT_EQ(readFile(in.file("kvs")), kvs);
    if (c.oldOutputs) {
      EXPECT_EQ(readFile(fs.file("out.nodes48")), old);
      EXPECT_EQ(readFile(fs.file("out.leaves48")), old);
    }
    EXPECT_EQ(leftIn(fs.path(), {"out.nodes48", "out.leaves48"}), std::vector<std::string>{});
  }

  // Outputs of several reservation stretches each, reserved by several
  // threads at once, with room for less than half of them: the stretch that
  // finds no room is reported the same way, whichever thread took it, and
  // nothing is written into it (a store into a page without room would end
  // the run with a bus error).
  {
    TempDir big;
    makeTree(big, 300000);  // 14.4 MB an output
    Tmpfs fs("size=12m");
    if (!fs.ok()) GTEST_SKIP() << fs.why();
    RunResult r = runTool(refillArgs(big, fs.file("out.nodes48"), fs.file("out.leaves48")));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> allowed =
        noRoomFor(fs, {"out.nodes48", "out.leaves48"}, 28799952);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.err), allowed.end()) << r.err;
    EXPECT_EQ(leftIn(fs.path(), {}), std::vector<std::string>{});
  }

  // strip writes its output: the write that finds no room is the error, with
  // and without an old output, which keeps its bytes.
  const std::string src = readFile(in.file("leaves48"));  // 1400 records: 22400 bytes out
  writeFile(in.file("big48"), src + src + src + src);
  for (const bool oldOutput : {false, true}) {
    SCOPED_TRACE(oldOutput ? "strip over an old output" : "strip");
    Tmpfs fs("size=64k");
    if (!fs.ok()) GTEST_SKIP() << fs.why();
    if (oldOutput) writeFile(fs.file("out16"), "old");
    EXPECT_TRUE(failedWith(runTool({"strip", in.file("big48"), fs.file("out16")}),
                           "ERROR: write " + fs.file("out16") + ": No space left on device\n"));
    EXPECT_EQ(readFile(in.file("big48")), src + src + src + src);
    EXPECT_EQ(fileExists(fs.file("out16")), oldOutput);
    if (oldOutput) {
      EXPECT_EQ(readFile(fs.file("out16")), "old");
    }
    EXPECT_EQ(leftIn(fs.path(), {"out16"}), std::vector<std::string>{});
  }
}

// An ext4 file system without a journal on a loop device whose backing file
// lies on a tmpfs of 8 MiB, mounted for the object's lifetime: the device
// takes writes while the tmpfs has room and then refuses them, as a failing
// disk does. Needs root, loop devices and mkfs.ext4; ok() says whether all
// of it worked and why() why not.
class FailingDevice {
 public:
  FailingDevice() : backing_("size=8m") {
    if (!backing_.ok()) {
      why_ = backing_.why();
      return;
    }
    const std::string image = backing_.file("image");
    RunResult r = runProgram(
        "/bin/sh", {"-c", "truncate -s 256M '" + image +
                              "' && mkfs.ext4 -q -F -O ^has_journal -E nodiscard -N 128 '" + image +
                              "' && losetup --find --show '" + image + "'"});
    if (r.status != 0) {
      why_ = "no loop device with ext4 on it: " + r.err;
      return;
    }
    device_ = r.out.substr(0, r.out.find('\n'));
    if (::mount(device_.c_str(), dir_.path().c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0) {
      why_ = std::string("cannot mount ") + device_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FailingDevice() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    if (!device_.empty()) runProgram("/bin/sh", {"-c", "losetup -d '" + device_ + "'"});
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  Tmpfs backing_;
  TempDir dir_;
  std::string device_, why_;
  bool mounted_ = false;
};

TEST(FileSystemFaults, WriteBackToAFailingDeviceIsAnError) {
  // Each run writes more than the device can store (refill's outputs 2 x 9.6
  // MB, strip's 9.6 MB): the space is taken on the file system, and the
  // write-back then fails. The run must say so and never report success.
  TempDir in;
  makeTree(in, 200000);
  const std::string leaves48 = readFile(in.file("leaves48"));
  writeFile(in.file("big48"), leaves48 + leaves48 + leaves48);
  for (const bool refill : {true, false}) {
    SCOPED_TRACE(refill ? "refill" : "strip");
    FailingDevice dev;
    if (!dev.ok()) GTEST_SKIP() << dev.why();
    const std::vector<std::string> outputs =
        refill ? std::vector{dev.file("out.nodes48"), dev.file("out.leaves48")}
               : std::vector{dev.file("out16")};
    RunResult r = runTool(refill ? refillArgs(in, outputs[0], outputs[1])
                                 : std::vector<std::string>{"strip", in.file("big48"), outputs[0]});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    bool named = false;  // either output may fail first, with either error
    for (const std::string& out : outputs) {
      for (const char* text : {"Input/output error", "No space left on device"}) {
        named = named || r.err == "ERROR: write " + out + ": " + text + "\n";
      }
    }
    EXPECT_TRUE(named) << r.err;
  }
  EXPECT_EQ(readFile(in.file("leaves48")), leaves48);
}

TEST(FileSystemFaults, OutputsThatCannotBeCreated) {
  // As root, permission bits do not stop a write: a read-only mount does.
  TempDir in;
  makeTree(in, 8);
  std::vector<ErrorCase> cases = {
      {"refill under a missing directory", refillArgs(in, in.file("none/n48"), in.file("l48")),
       "ERROR: open " + in.file("none/n48") + ": No such file or directory\n"},
  };
  Tmpfs fs("size=1m");
  bool readOnly = false;
  if (fs.ok()) {
    writeFile(fs.file("existing"), "keep");
    readOnly = fs.remountReadOnly();
  }
  if (readOnly) {
    // No temporary file can be made beside the output: the directory is
    // named, and the temporary made for the first output is removed.
    const std::string refused =
        "ERROR: create temporary in " + fs.path() + ": Read-only file system\n";
    cases.push_back({"refill onto a read-only file system",
                     refillArgs(in, fs.file("n48"), fs.file("l48")), refused});
    cases.push_back({"refill over an existing file there",
                     refillArgs(in, in.file("n48"), fs.file("existing")), refused});
    cases.push_back({"strip onto a read-only file system",
                     {"strip", in.file("leaves48"), fs.file("out16")},
                     refused});
  }
  for (const ErrorCase& c : cases) expectError(c);
  EXPECT_EQ(leftIn(in.path(), {"nodes16", "leaves16", "kvs", "nodes48", "leaves48"}),
            std::vector<std::string>{});
  if (!readOnly) GTEST_SKIP() << "read-only cases: " << fs.why();
  EXPECT_EQ(readFile(fs.file("existing")), "keep");
}

TEST(FileSystemFaults, InputsThatAreNotFiles) {
  // A device is refused by every mode: /dev/zero has no end to read or map.
  // (Directories are covered with each mode's own tests.)
  TempDir in;
  makeTree(in, 4);
  ASSERT_EQ(::symlink("/dev/zero", in.file("__metadata").c_str()), 0);
  const ErrorCase cases[] = {
      {"refill nodes16 a directory",
       {"refill", in.path(), in.file("leaves16"), in.file("kvs"), in.file("a"), in.file("b")},
       "ERROR: " + in.path() + ": не обычный файл\n"},
      {"refill leaves16 a device",
       {"refill", in.file("nodes16"), "/dev/zero", in.file("kvs"), in.file("a"), in.file("b")},
       "ERROR: /dev/zero: не обычный файл\n"},
      {"refill kvs a device",
       {"refill", in.file("nodes16"), in.file("leaves16"), "/dev/null", in.file("a"), in.file("b")},
       "ERROR: /dev/null: не обычный файл\n"},
      {"strip from a device",
       {"strip", "/dev/zero", in.file("out")},
       "ERROR: /dev/zero: не обычный файл\n"},
      {"roots with the metadata a link to a device",
       {"roots", in.path()},
       "ERROR: " + in.file("__metadata") + ": не обычный файл\n"},
      {"walver on a device", {"walver", "/dev/zero"}, "ERROR: /dev/zero: не обычный файл\n"},
  };
  for (const ErrorCase& c : cases) expectError(c);
  EXPECT_FALSE(fileExists(in.file("a")));
  EXPECT_FALSE(fileExists(in.file("out")));
}

TEST(FileSystemFaults, UnreadableInputs) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop reads";
  TempDir in;
  makeTree(in, 4);
  for (const char* name : {"kvs", "leaves48"}) ASSERT_EQ(::chmod(in.file(name).c_str(), 0), 0);
  writeFile(in.file("seg"), "");
  ASSERT_EQ(::chmod(in.file("seg").c_str(), 0), 0);
  struct Case {
    std::vector<std::string> args;
    std::string path;
  } cases[] = {
      {refillArgs(in, in.file("a"), in.file("b")), in.file("kvs")},
      {{"strip", in.file("leaves48"), in.file("out")}, in.file("leaves48")},
      {{"walver", in.file("seg")}, in.file("seg")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(failedWith(runTool(c.args), "ERROR: open " + c.path + ": Permission denied\n"))
        << c.args[0];
  }
}

}  // namespace
}  // namespace merkfix::test
