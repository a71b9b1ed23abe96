// Reserving an output's room, a stretch at a time.
#include "io/room.h"

#include <algorithm>
#include <cinttypes>

#include "io/files.h"
#include "io/page_plan.h"

namespace merkfix {

Error needingRoom(const Error& err, uint64_t need) {
  return err + format(" (нужно %" PRIu64 " байт, файлы по путям выходов не тронуты)", need);
}

Room roomOf(const MappedOutput& file, bool ready, uint64_t need) {
  return Room{.file = &file,
              .memoryFs = fileSystemKind(file.fd.get()) == FileSystemKind::kMemory,
              .ready = ready,
              .need = need};
}

Error reserveRoom(const Room& room, uint64_t offset, uint64_t length) {
  const MappedOutput& out = *room.file;
  const uint64_t size = out.view.size();
  if (offset >= size) return {};
  length = std::min(length, size - offset);
  if (length == 0) return {};
  // A memory file system gives a page its room when the page is first mapped
  // for writing: a stretch whose pages are all mapped is reserved. One that
  // is not (no room, or a system without the call) is reserved the other
  // way, which also says why it failed.
  if (room.ready && room.memoryFs && mapForWriting(out, offset, length)) return {};
  if (Error err = reserveRange(out.fd, out.path, offset, length); !err.empty()) {
    return needingRoom(err, room.need);
  }
  if (room.ready && !room.memoryFs) (void)mapForWriting(out, offset, length);
  return {};
}

}  // namespace merkfix
