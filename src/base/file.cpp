#include "base/file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "base/format.h"
#include "base/large_buffer.h"
#include "base/path.h"

namespace quodra::base {

namespace {

// "op path: strerror(errno)", the form Go's path errors read.
Error PathError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Closes a descriptor on scope exit unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result of close(2).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error CheckPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return Error::Format("invalid path {}: it holds a NUL byte", Quote(path));
  }
  return Error();
}

Result<std::string> RealPath(const std::string& path) {
  QUODRA_RETURN_IF_ERROR(CheckPathText(path));
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return PathError("realpath", path, errno);
  return std::string(real.get());
}

namespace {

// The real path of the file open on `fd`, as the kernel names it.
Result<std::string> DescriptorPath(int fd, const std::string& path) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0 || buf[0] != '/') return PathError("readlink", path, n < 0 ? errno : ENOENT);
  return std::string(buf, static_cast<std::size_t>(n));
}

Result<std::string> ReadRegular(const std::string& path, const std::string* realRoot, std::size_t maxBytes) {
  QUODRA_RETURN_IF_ERROR(CheckPathText(path));
  // Non-blocking, so that opening a FIFO returns at once; the type check
  // below refuses it.
  const int fd = OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::Format("{} is not a regular file", path);
  // Files of /proc and /sys claim a size of zero (or a page) whatever they
  // produce, and some produce without end.
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    return Error::Format("{} is not a regular file", path);
  }
  auto tooLarge = [&] { return Error::Format("file {} is too large (more than {} bytes)", path, maxBytes); };
  if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge();
  if (realRoot != nullptr) {
    QUODRA_ASSIGN_OR_RETURN(std::string real, DescriptorPath(fd, path));
    if (!IsWithin(*realRoot, real)) {
      return Error::Format("{} resolves to {}, outside {}", path, real, *realRoot).WithCode(std::string(kOutsideRoot));
    }
  }
  std::string data;
  ReserveBuffer(data, static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    // The file may grow after the size check; the bound holds all the same.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes) {
  return ReadRegular(path, nullptr, maxBytes);
}

Result<std::string> ReadFileWithin(const std::string& path, const std::string& realRoot, std::size_t maxBytes) {
  return ReadRegular(path, &realRoot, maxBytes);
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  if (path.empty() || path.back() == '/') return PathError("open", path, EISDIR);
  const std::string dir = DirName(path);
  std::string temp = dir + "/." + BaseName(path) + ".tmp-XXXXXX";
  int fd;
  do {
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  FdCloser closer(fd);
  bool renamed = false;
  // Removes the temporary file on every failure path.
  struct TempRemover {
    const std::string& name;
    const bool& renamed;
    ~TempRemover() {
      if (!renamed) ::unlink(name.c_str());
    }
  } remover{temp, renamed};

  // mkostemp creates the file with 0600; set the exact mode, whatever the umask.
  if (::fchmod(fd, mode & 07777) != 0) return PathError("chmod", path, errno);
  if (!WriteAll(fd, data)) return PathError("write", path, errno);
  if (::fsync(fd) != 0) return PathError("sync", path, errno);
  if (closer.Close() != 0) return PathError("close", path, errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return PathError("rename", path, errno);
  renamed = true;

  // Make the rename itself durable.
  const int dirFd = OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return PathError("open", dir, errno);
  FdCloser dirCloser(dirFd);
  // Some file systems cannot sync a directory; that is no failure of the write.
  if (::fsync(dirFd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return PathError("sync", dir, errno);
  }
  return Error();
}

Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, skipping trailing slashes and the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end > 0) {
    QUODRA_RETURN_IF_ERROR(MakeDirs(path.substr(0, end), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another creator, or the path is "." / "..".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, err);
  }
  return Error();
}

}  // namespace quodra::base
