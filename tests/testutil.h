// Helpers shared by the tests: a temporary directory, whole-file reads and
// writes, hex forms of bytes, and running the built merkfix binary as a
// process and checking how it failed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace merkfix::test {

// Whether the tests run under an emulator (the cross build's suite under
// qemu-user): the few things it cannot do are skipped there, with the reason.
#ifdef MERKFIX_EMULATOR
inline constexpr bool kUnderEmulator = true;
#else
inline constexpr bool kUnderEmulator = false;
#endif

// Standard error as the tool wrote it: under qemu-user the emulator adds a
// line of its own ("qemu: uncaught target signal 3 (Quit) - core dumped")
// after the tool's when a signal that dumps core ends the process, and that
// line is dropped here. Elsewhere the text is returned as it is.
std::string withoutEmulatorNotes(std::string err);

// Whether this build runs under AddressSanitizer or ThreadSanitizer: their
// runtimes reserve much address space, start threads of their own and run
// the tool several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool fileExists(const std::string& path);
std::string bytesOf(const std::vector<uint8_t>& v);

// The bytes in lower-case hex, two digits each, without separators.
std::string hex(std::string_view bytes);
std::string hex(const uint8_t* data, size_t size);

// The bytes written as pairs of hex digits, spaces between them ignored:
// unhex("00 02 0a") is {0x00, 0x02, 0x0a}.
std::vector<uint8_t> unhex(std::string_view pairs);

// Hand-made Protocol Buffers bytes: a varint, a varint field, a
// length-delimited field, and the messages of a snapshot's metadata file (a
// root set at the top, tree entries inside it, the hash inside an entry's
// root reference).
namespace pb {
std::string varint(uint64_t v);
std::string num(uint64_t field, uint64_t v);
std::string len(uint64_t field, const std::string& body);
inline std::string rootSet(const std::string& body) { return len(1, body); }
inline std::string entry(const std::string& body) { return len(2, body); }
inline std::string name(const std::string& n) { return len(1, n); }
inline std::string rootRef(const std::string& body) { return len(2, body); }
inline std::string hash(const std::string& h) { return len(2, h); }
}  // namespace pb

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// Where a started process's standard output or standard error goes: a
// descriptor of the caller's (fd), or else a file created afresh (path).
struct Sink {
  int fd = -1;
  std::string path = {};
};

// Starts the executable at program with args (argv[1..]), standard input
// from /dev/null. Returns its process id; throws when it cannot start.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const Sink& out, const Sink& err);

// Waits for pid as waitpid(pid, &status, options) does, retrying only an
// interrupted wait, and returns the wait status; throws on any other failure
// (a wait that spun on ECHILD would hang the test).
int waitFor(pid_t pid, int options = 0);

// The exit status of a wait status, or 128 + the signal number when killed,
// as a shell shows it.
int exitCode(int waitStatus);

// Runs the executable at program with args (argv[1..]) and collects its exit
// status, standard output and standard error.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args);

// Runs the merkfix binary of this build.
RunResult runTool(const std::vector<std::string>& args);

// Runs the tree generator of this build with args; throws with its standard
// error when it fails. Returns its result (the ROOT line with --full).
RunResult genTree(const std::vector<std::string>& args);

// A merkfix process started without waiting for it: its standard output and
// standard error go to files of its own. inChild, when given, runs in the
// child before the program starts (limits, user), and must only make system
// calls.
class Started {
 public:
  explicit Started(const std::vector<std::string>& args, void (*inChild)() = nullptr);
  ~Started();  // kills and reaps a process still running
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the process to end and collects it as runProgram does.
  RunResult wait();

 private:
  TempDir io_;
  pid_t pid_ = -1;
};

// Whether r ended as a failure on a file or operand does: status 1, nothing
// on standard output, and exactly err (one whole "ERROR: ...\n" line) on
// standard error. Use as EXPECT_TRUE(failedWith(runTool(args), err)).
::testing::AssertionResult failedWith(const RunResult& r, const std::string& err);

}  // namespace merkfix::test
