#include "support/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <sstream>

namespace quodra::testing {

namespace {

// Every numeric entry of /proc.
std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

// The whole of /proc/PID/NAME, or what could be read of it. Plain read(2):
// a process that exits meanwhile makes the read fail with ESRCH, which an
// ifstream reports by throwing.
std::string ReadProcFile(pid_t pid, const char* name) {
  std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The state letter and parent of a process from /proc/PID/stat; false when
// the process is gone.
bool StatOf(pid_t pid, char& state, pid_t& parent) {
  std::string stat = ReadProcFile(pid, "stat");
  // The command name in parentheses may hold blanks: read after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  rest >> state >> ppid;
  parent = static_cast<pid_t>(ppid);
  return static_cast<bool>(rest);
}

bool Live(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  return StatOf(pid, state, parent) && state != 'Z' && state != 'X';
}

}  // namespace

std::vector<pid_t> ChildProcesses(pid_t parent) {
  std::vector<pid_t> children;
  for (pid_t pid : AllProcesses()) {
    char state = 0;
    pid_t ppid = 0;
    if (StatOf(pid, state, ppid) && ppid == parent && state != 'Z' && state != 'X') {
      children.push_back(pid);
    }
  }
  return children;
}

std::vector<pid_t> ProcessesRunning(const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : AllProcesses()) {
    std::string cmdline = ReadProcFile(pid, "cmdline");
    std::istringstream words(cmdline);
    std::string word;
    bool match = false;
    while (std::getline(words, word, '\0')) {
      if (word.find(text) != std::string::npos) match = true;
    }
    if (match && Live(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace quodra::testing
