/*
 * Fills a buffer from the kernel's getrandom source. Any failure other than an interrupt is
 * returned as the errno text.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace velmoriad {

Result<Bytes> secureRandomBytes(std::size_t count) {
  Bytes out(count);
  std::size_t got = 0;
  while (got < count) {
    // getrandom may return fewer bytes than asked for, so each pass requests only the rest. A
    // count of 0 never calls it and returns an empty buffer.
    ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Result<Bytes>::failure(std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return Result<Bytes>::success(std::move(out));
}

}  // namespace velmoriad
