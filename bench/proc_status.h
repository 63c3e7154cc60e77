// Reading the process's own memory figures, for the benchmark programs that
// measure resident and peak memory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quodra::bench {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"). Reads into a
// stack buffer: a heap allocation here could make malloc consolidate its
// free lists and add that work to the measured process.
inline long long StatusBytes(const char* field) {
  char buf[8192];
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const std::size_t len = std::strlen(field);
  for (const char* line = buf; *line != '\0';) {
    if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
      return std::atoll(line + len + 1) * 1024;
    }
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;
    line = next + 1;
  }
  return -1;
}

}  // namespace quodra::bench
