// Test helpers: temporary directories, files, hex, and child processes.
#include "testutil.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace merkfix::test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
  // holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "merkfix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor; a directory that cannot be removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this inserts nothing and sets failbit on s, but str() still returns the
  // empty string.
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers both the open
  // and the write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string hex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  // The high half of the byte comes first: 0x2a gives "2a".
  for (size_t i = 0; i < size; ++i) h += {kDigits[data[i] >> 4], kDigits[data[i] & 15]};
  return h;
}

std::string hex(std::string_view bytes) {
  return hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

namespace pb {

std::string varint(uint64_t v) {
  std::string s;
  // Seven bits go out at a time, lowest first, with the top bit set on all but the last byte: 300
  // becomes ac 02. Zero skips the loop and still yields one byte.
  for (; v >= 0x80; v >>= 7) s += static_cast<char>(0x80 | (v & 0x7f));
  return s + static_cast<char>(v);
}

// The key is the field number shifted past a three-bit wire type, here 0 for varint: num(2, 5) is
// 10 05.
std::string num(uint64_t field, uint64_t v) { return varint(field << 3) + varint(v); }

std::string len(uint64_t field, const std::string& body) {
  // Wire type 2 marks a length-delimited field, with the body size in bytes before the body:
  // len(2, "ab") is 12 02 61 62.
  return varint(field << 3 | 2) + varint(body.size()) + body;
}

}  // namespace pb

std::vector<uint8_t> unhex(std::string_view pairs) {
  std::string digits;
  for (char c : pairs) {
    if (c != ' ') digits += c;
  }
  // Spaces are dropped before the digits are paired, so only the total number of digits matters
  // here.
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

pid_t startProgram(const std::string& program, const std::vector<std::string>& args,
                   const Sink& out, const Sink& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::pair<int, const Sink*> sinks[] = {{STDOUT_FILENO, &out}, {STDERR_FILENO, &err}};
  for (const auto& [target, sink] : sinks) {
    // A descriptor of 0 or more wins over path. The child gets a duplicate; the caller's own
    // descriptor stays open in this process and is the caller's to close.
    if (sink->fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, sink->fd, target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, sink->path.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
  }
  // The pointers borrow from program and args, which outlive the spawn call. argv[0] is the
  // program path, and the list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly. The actions are destroyed before this check, so
  // the throwing path releases them too.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

int waitFor(pid_t pid, int options) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, options) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
  }
  return wstatus;
}

int exitCode(int waitStatus) {
  // A process killed by SIGKILL (9) gives 137. The status must be that of a process that has
  // ended, not one that is stopped.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::string withoutEmulatorNotes(std::string err) {
  if (!kUnderEmulator) return err;
  const std::string note = "qemu: uncaught target signal ";
  // Only a note at the start of a line is erased, up to and including its newline, or to the end
  // of the text if it has none. After an erase, at stays put, because the following text has moved
  // there; a match inside a line is stepped over.
  for (size_t at = err.find(note); at != std::string::npos; at = err.find(note, at)) {
    if (at != 0 && err[at - 1] != '\n') {
      at += note.size();
      continue;
    }
    const size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return err;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir io;
  // Files rather than pipes let the child write any amount without blocking on a reader. They are
  // read after the process ends and before io removes them.
  const Sink out{.path = io.file("out")}, err{.path = io.file("err")};
  RunResult r;
  r.status = exitCode(waitFor(startProgram(program, args, out, err)));
  r.out = readFile(out.path);
  r.err = withoutEmulatorNotes(readFile(err.path));
  return r;
}

RunResult runTool(const std::vector<std::string>& args) { return runProgram(MERKFIX_BIN, args); }

RunResult genTree(const std::vector<std::string>& args) {
  RunResult r = runProgram(MERKFIX_GEN_TREE, args);
  if (r.status != 0) throw std::runtime_error("gen_tree failed: " + r.err);
  return r;
}

Started::Started(const std::vector<std::string>& args, void (*inChild)()) {
  std::vector<char*> argv;
  const std::string program = MERKFIX_BIN;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The paths and argv are built before the fork because allocating memory in the child could
  // deadlock on a lock held by another thread of the parent.
  const std::string outPath = io_.file("out"), errPath = io_.file("err");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("cannot fork");
  if (pid_ == 0) {
    // Only system calls from here: the parent may have other threads.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Runs after the redirections, so limits or a user change set here cannot affect opening the
    // output files, and the program starts with them in force.
    if (inChild != nullptr) inChild();
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

Started::~Started() {
  // pid_ is positive only while the process has not been reaped, so nothing is signalled after
  // wait().
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

RunResult Started::wait() {
  const int wstatus = waitFor(pid_);
  // Cleared before the files are read, so that if reading throws the destructor does not signal a
  // process id the system may have reused. Call wait() once: a second call would pass -1 to
  // waitpid, which means any child.
  pid_ = -1;
  RunResult r;
  r.status = exitCode(wstatus);
  // A process killed before it opened them has none.
  if (fileExists(io_.file("out"))) r.out = readFile(io_.file("out"));
  if (fileExists(io_.file("err"))) r.err = withoutEmulatorNotes(readFile(io_.file("err")));
  return r;
}

::testing::AssertionResult failedWith(const RunResult& r, const std::string& err) {
  if (r.status == 1 && r.out.empty() && r.err == err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "want status 1, no output and stderr \"" << err << "\"\n got status " << r.status
         << ", stdout \"" << r.out << "\", stderr \"" << r.err << "\"";
}

}  // namespace merkfix::test
