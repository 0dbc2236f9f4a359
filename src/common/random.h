#pragma once
// The operating system's cryptographically secure random source.
#include "common/encoding.h"
#include "common/error.h"

namespace velmoriad {

// `count` random bytes, or the reason the source failed.
Result<Bytes> secureRandomBytes(std::size_t count);

}  // namespace velmoriad
