// The command line: one mode word, its operands, and the call of that mode.
#pragma once

namespace merkfix {

// Runs the mode that argv names with its operands, or prints the help text
// (--help, -h) or the version (--version, -V) on standard output. Returns the
// process's exit status: 0 when the mode returned or after the help or the
// version, 2 for command-line misuse (no mode word, an unknown one, or too
// few operands), after printing the usage line or the unknown-mode line on
// standard output. Failures inside a mode go to
// die and do not return here.
// Requires: argv[0..argc-1] are valid C strings.
int runCommandLine(int argc, char** argv);

}  // namespace merkfix
