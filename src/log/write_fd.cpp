/*
 * Writes a whole buffer to a descriptor, resuming after partial writes and interruptions, and
 * stops silently on other failures.
 */
#include "log/write_fd.h"

#include <unistd.h>

#include <cerrno>

namespace quodra::log {

void WriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quodra::log
