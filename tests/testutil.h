// Helpers shared by the tests: a temporary directory, whole-file reads and
// writes, and running the built merkfix binary as a process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace merkfix::test {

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

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs the executable at program with args (argv[1..]) and collects its exit
// status, standard output and standard error.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args);

// Runs the merkfix binary of this build.
RunResult runTool(const std::vector<std::string>& args);

}  // namespace merkfix::test
