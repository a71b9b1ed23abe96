// msync with MS_SYNC over a whole view.
#include "io/msync_linux.h"

#include <sys/mman.h>

#include <cerrno>

namespace merkfix {

Error msync(MutableBytes view, const std::string& path) {
  if (::msync(view.data(), view.size(), MS_SYNC) != 0) return sysError("msync", path, errno);
  return {};
}

}  // namespace merkfix
