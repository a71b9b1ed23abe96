// The outputs of a run, each written under a temporary name in its final
// path's directory and renamed over the final path once its data is on the
// device: an output path holds its old content or the whole new file, never a
// part, whatever ends the run, and the outputs of a run change together. A run
// that fails or is interrupted removes its temporary files (the run's
// teardown does, through temporaries.h); one killed outright leaves them,
// named ".<name>.merkfix-XXXXXX", as is an old output's hidden name while the
// outputs are renamed.
//
// A mode uses it like this, once every check of its inputs has passed:
//
//   std::vector<Output> outs;
//   die(prepareOutputs(paths, 0644, inputs, options, &outs));
//   die(sizeOutputs(outs, sizes));      // mapped outputs: room reserved first
//   ... write through outs[i].file (its view, or its descriptor) ...
//   die(replaceOutputs(outs));          // on the device, renamed, directory synced
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "io/files.h"
#include "io/mapped.h"
#include "io/room.h"

namespace merkfix {

struct Output {
  std::string path;   // as the command line gave it; messages name it
  std::string final;  // the file that the rename replaces: path, or where its links end
  std::string dir;    // final's directory, synced after the rename
  std::string temp;   // the temporary file; empty for a stream written in place
  MappedOutput file;  // the temporary, open read-write (file.path is path)
  int place = -1;     // in the registry of temporaries until renamed

  Output() = default;
  Output(Output&& other) noexcept;
  Output& operator=(Output&&) = delete;
  // Removes the temporary file if it is still there (an output given up
  // after a failure: die removes it first otherwise).
  ~Output();
};

struct OutputOptions {
  // Standard output carries the mode's results: refused when it is one of
  // the inputs or an existing output.
  bool resultsToStdout = false;
  // An existing output that is a device, FIFO or socket is written in place
  // (there is no old content to keep, and a rename would replace the device
  // node itself); otherwise such an output is refused.
  bool streamsInPlace = false;
};

// Prepares the outputs at paths, in order, into *outs: refuses an output
// that names an input or another output (by any path or link, existing or
// not), that is a directory, or whose directory is missing; then creates a
// temporary file beside each, with the old file's mode and, where permitted,
// owner, or `mode` before the umask for a new output. A symbolic link keeps
// being a link: its target is replaced. Returns the error, naming the
// directory when a temporary file cannot be made in it (no write permission,
// /proc); the temporaries already made are removed by die, or by *outs going.
// Nothing at any output path changes here.
Error prepareOutputs(std::span<const std::string> paths, mode_t mode,
                     std::span<const NamedFile> inputs, OutputOptions options,
                     std::vector<Output>* outs);

// How sizeOutputs reserves the outputs' room.
struct OutputRoom {
  // Threads that take the outputs' stretches in turn, the calling one among
  // them: reserving takes time in proportion to the size.
  int workers = 1;
  // Also maps every page of the outputs for writing (outputs that stay in
  // memory): the writers then take no fault on them.
  bool ready = false;
};

// Sets each output's length to sizes[i], maps it and reserves its room, in
// stretches of a few MiB taken in turn by room.workers threads (so that no
// call a signal must wait for covers more than a stretch). On a memory file
// system, mapping a page for writing is what reserves it; elsewhere the
// blocks are reserved first. A file system without room fails here, before
// any hashing, with a message that says how much room the outputs need.
// With rooms, only sets the lengths and maps the outputs, and puts each
// output's Room in (*rooms)[i] instead of reserving it: the threads that
// write an output must then reserve every stretch (reserveRoom) before their
// first store into it, and a file system without room fails there, with the
// same message.
// Requires: sizes.size() == outs.size(); the outputs are prepared.
Error sizeOutputs(std::span<Output> outs, std::span<const uint64_t> sizes, OutputRoom room = {},
                  std::vector<Room>* rooms = nullptr);

// Writes every output back to the device and closes it (unmap with sync;
// its error is returned, and the temporaries are left for die to remove),
// and only then renames
// every temporary over its final path, in order, and syncs each directory,
// with the ending signals held back over the renames, so that a signal
// never ends the run between two of them. The outputs change together: an
// output's old file keeps a hidden second name (a hard link, or where links
// are refused the file itself renamed aside) until the last rename has
// succeeded, so that when a later rename fails each output renamed before is
// given its old file back (or removed, where there was none) and the output
// paths hold the old files again. Returns the error of a rename ("rename
// <path>: ... (файлы по путям выходов не тронуты)", and for each output
// that could not be given its old file back, where that file is kept), or
// of a directory's sync ("write <dir>: ...", the new outputs then in place).
// A crash of the machine between two renames is the one moment that can
// leave a new output beside an old one.
Error replaceOutputs(std::span<Output> outs);

}  // namespace merkfix
