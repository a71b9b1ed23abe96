// The command line: one mode word, its operands, and the call of that mode.
#pragma once

namespace merkfix {

// Runs the mode that argv names with its operands, or prints the help text
// (--help, -h), one mode's help (MODE --help or MODE -h) or the version
// (--version, -V) on standard output. Returns the process's exit status:
// what the mode returned (0 for the modes that only succeed) or 0 after a
// help or the version; 2 for command-line misuse: no mode word (the usage
// line on standard output), an unknown one (the unknown-mode line on
// standard output), or operands the mode cannot take (its own usage line on
// standard error). Failures inside a mode go to die and do not return here.
// Requires: argv[0..argc-1] are valid C strings.
int runCommandLine(int argc, char** argv);

}  // namespace merkfix
