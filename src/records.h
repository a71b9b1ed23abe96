// Record sizes of the nodes and leaves files.
#pragma once

#include <cstddef>

namespace merkfix {

constexpr size_t kStrippedSize = 16;  // a record without its hash
constexpr size_t kDigestSize = 32;    // a SHA-256 digest: the record hash
constexpr size_t kFullSize = kStrippedSize + kDigestSize;

}  // namespace merkfix
