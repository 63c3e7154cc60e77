/*
 * Implements file, fileexists, abspath, dirname, basename and pathexpand, each built by
 * PathFunction with a single string path parameter. Only file confines access. ReadConfinedFile
 * checks the path text, cleans it and refuses any "..". It then refuses absolute paths outside the
 * cleaned working directory and hands the read to base::ReadFileWithin, rooted at the working
 * directory's real path and capped by config::MaxFunctionFileSize. The other functions work on the
 * path text, the current directory and HOME without confinement.
 */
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
#include "base/file.h"
#include "base/path.h"
#include "config/limits.h"
#include "hcl/functions/params.h"

namespace quodra::hcl::functions {

using base::Result;

namespace {

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> WorkingDirectory() {
  // getcwd with a null buffer and size 0 allocates the buffer, which the unique_ptr releases with
  // free. errno is read before any other call can change it.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return SystemError("getwd", ".", errno);
  return std::string(cwd.get());
}

Outcome<Value> ReadConfinedFile(const std::string& given) {
  if (auto err = base::CheckPathText(given)) return err;
  const std::string cleaned = base::CleanPath(given);
  // The search runs on the cleaned text, so "a/../b", which cleaning may collapse, is checked
  // after cleaning. Any remaining "..", even inside a name such as "a..b", is refused.
  if (cleaned.find("..") != std::string::npos) {
    return Error::Format("path traversal not allowed in file path: {}", given);
  }
  auto cwd = WorkingDirectory();
  if (!cwd.ok()) return Error::Wrap(cwd.error(), "could not get working directory");
  const std::string absCwd = base::CleanPath(cwd.value());
  // Relative paths skip this text check and rely on ReadFileWithin's root for confinement.
  if (!cleaned.empty() && cleaned[0] == '/' && !base::IsWithin(absCwd, cleaned)) {
    return Error::Format("file path outside working directory not allowed: {}", given);
  }
  auto realCwd = base::RealPath(absCwd);
  if (!realCwd.ok()) return Error::Wrap(realCwd.error(), "could not resolve working directory");
  auto limit = config::MaxFunctionFileSize();
  if (!limit.ok()) return limit.error();
  auto data = base::ReadFileWithin(cleaned, realCwd.value(), limit.value());
  if (!data.ok()) {
    // An outside-root error from the read is reported with the same message as the text check, so
    // callers see one error for both cases.
    if (base::Is(data.error(), base::kOutsideRoot)) {
      return Error::Format("file path outside working directory not allowed: {}", given);
    }
    return Error::Wrapf(data.error(), "could not read file {}", cleaned);
  }
  return Value::StringVal(std::move(data).value());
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
                        const std::string& path = args[0].AsString();
                        if (auto err = base::CheckPathText(path)) return err;
                        struct stat st {};
                        // stat follows symbolic links, so a dangling link, or any stat failure
                        // such as a permission error, gives false rather than an error.
                        return Value::BoolVal(stat(path.c_str(), &st) == 0);
                      });
}

cty::Function createAbsPathFunc() {
  return PathFunction("Returns the absolute form of a path.", Type::String(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        const std::string& path = args[0].AsString();
                        // Absolute paths are only cleaned, with no access to the file system.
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
                        // A path with no slash, e.g. "file.txt", has "." as its directory.
                        if (slash == std::string::npos) return Value::StringVal(".");
                        // The slash is kept in the substring so that "/x" yields the root rather
                        // than an empty text.
                        return Value::StringVal(base::CleanPath(std::string_view(path).substr(0, slash + 1)));
                      });
}

cty::Function createBaseNameFunc() {
  return PathFunction("Returns the last element of a path.", Type::String(),
                      [](const Args& args, const Type&) -> Outcome<Value> {
                        std::string_view path = args[0].AsString();
                        // Trailing slashes are dropped first: "a/b/" gives "b", and a path made
                        // only of slashes gives "/".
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
                        // Only a leading "~/" is expanded; "~" alone or "~user/x" comes back
                        // unchanged as the original value.
                        if (path.size() < 2 || path[0] != '~' || path[1] != '/') return args[0];
                        const char* home = std::getenv("HOME");
                        // An empty HOME is treated the same as an unset one.
                        if (home == nullptr || *home == '\0') {
                          return Error::Wrap(Error::New("$HOME is not defined"), "could not get home directory");
                        }
                        return Value::StringVal(base::JoinPath(home, std::string_view(path).substr(2)));
                      });
}

}  // namespace quodra::hcl::functions
