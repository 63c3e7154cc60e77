// Reading the process's own memory figures, for the benchmark programs that
// measure resident and peak memory.
#pragma once

#include <fcntl.h>
#include <malloc.h>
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

// Returns free heap memory to the system and resets the peak resident set
// (VmHWM) to the current one, so that a phase's peak can be read after it;
// false when /proc/self/clear_refs cannot be written.
inline bool ResetPeak() {
  malloc_trim(0);
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return written;
}

}  // namespace quodra::bench
