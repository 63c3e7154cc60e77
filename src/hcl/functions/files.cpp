#include "hcl/functions/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/path.h"
#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

using base::Result;

namespace {

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> WorkingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return SystemError("getwd", ".", errno);
  return std::string(cwd.get());
}

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return SystemError("realpath", path, errno);
  return std::string(real.get());
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The real path of the file open on `fd`, which was opened by `path`. The
// kernel's name for the descriptor is taken where /proc is available;
// otherwise the path resolved afresh must still lead to the same file.
Result<std::string> DescriptorPath(int fd, const std::string& path, const struct stat& opened) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<std::size_t>(n));
  auto real = RealPath(path);
  if (!real.ok()) return real;
  struct stat now {};
  if (stat(real.value().c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
    return Error::New(fmt::format("{} changed while it was opened", path));
  }
  return real;
}

Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

Outcome<Value> ReadConfinedFile(const std::string& given) {
  const std::string cleaned = base::CleanPath(given);
  if (cleaned.find("..") != std::string::npos) {
    return Error::Format("path traversal not allowed in file path: {}", given);
  }
  auto cwd = WorkingDirectory();
  if (!cwd.ok()) return Error::Wrap(cwd.error(), "could not get working directory");
  const std::string absCwd = base::CleanPath(cwd.value());
  if (!cleaned.empty() && cleaned[0] == '/' && !base::IsWithin(absCwd, cleaned)) {
    return Error::Format("file path outside working directory not allowed: {}", given);
  }
  auto realCwd = RealPath(absCwd);
  if (!realCwd.ok()) return Error::Wrap(realCwd.error(), "could not resolve working directory");

  auto readFailed = [&](const Error& reason) { return Error::Wrapf(reason, "could not read file {}", cleaned); };
  // Non-blocking, so that a FIFO cannot stall the evaluation.
  const Descriptor fd(open(cleaned.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return readFailed(SystemError("open", cleaned, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return readFailed(SystemError("stat", cleaned, errno));
  if (S_ISDIR(st.st_mode)) return readFailed(SystemError("read", cleaned, EISDIR));
  if (!S_ISREG(st.st_mode)) return readFailed(Error::New(fmt::format("{} is not a regular file", cleaned)));
  auto real = DescriptorPath(fd.get(), cleaned, st);
  if (!real.ok()) return readFailed(real.error());
  if (!base::IsWithin(realCwd.value(), real.value())) {
    return Error::Format("file path outside working directory not allowed: {}", given);
  }
  auto data = ReadAll(fd.get(), cleaned);
  if (!data.ok()) return readFailed(data.error());
  return Value::StringVal(data.value());
}

cty::Function PathFunction(const char* description, cty::Type result, cty::Implementation impl) {
  return MakeFunction(description, {Param("path", Type::String())}, std::nullopt, std::move(result), std::move(impl));
}

}  // namespace

cty::Function createFileFunc() {
  return PathFunction("Returns the contents of a file under the working directory.", Type::String(),
                      [](const Args& args, const Type&) { return ReadConfinedFile(args[0].AsString()); });
}

cty::Function createFileExistsFunc() {
  return PathFunction("Returns whether a file or directory exists.", Type::Bool(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        struct stat st {};
                        return Value::BoolVal(stat(args[0].AsString().c_str(), &st) == 0);
                      });
}

cty::Function createAbsPathFunc() {
  return PathFunction("Returns the absolute form of a path.", Type::String(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        const std::string& path = args[0].AsString();
                        if (!path.empty() && path[0] == '/') return Value::StringVal(base::CleanPath(path));
                        auto cwd = WorkingDirectory();
                        if (!cwd.ok()) return Error::Wrap(cwd.error(), "could not get absolute path");
                        return Value::StringVal(base::JoinPath(cwd.value(), path));
                      });
}

cty::Function createDirNameFunc() {
  return PathFunction("Returns the directory part of a path.", Type::String(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        const std::string& path = args[0].AsString();
                        const std::size_t slash = path.rfind('/');
                        if (slash == std::string::npos) return Value::StringVal(".");
                        return Value::StringVal(base::CleanPath(std::string_view(path).substr(0, slash + 1)));
                      });
}

cty::Function createBaseNameFunc() {
  return PathFunction("Returns the last element of a path.", Type::String(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        std::string_view path = args[0].AsString();
                        if (path.empty()) return Value::StringVal(".");
                        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
                        if (path.empty()) return Value::StringVal("/");
                        const std::size_t slash = path.rfind('/');
                        if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
                        return Value::StringVal(path);
                      });
}

cty::Function createPathExpandFunc() {
  return PathFunction("Expands a leading ~/ to the home directory.", Type::String(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        const std::string& path = args[0].AsString();
                        if (path.size() < 2 || path[0] != '~' || path[1] != '/') return args[0];
                        const char* home = std::getenv("HOME");
                        if (home == nullptr || *home == '\0') {
                          return Error::Wrap(Error::New("$HOME is not defined"), "could not get home directory");
                        }
                        return Value::StringVal(base::JoinPath(home, std::string_view(path).substr(2)));
                      });
}

}  // namespace quodra::hcl::functions
