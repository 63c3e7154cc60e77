// A fresh directory for one test, removed with everything in it afterwards,
// and a guard that runs a test inside a directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quodra::testing {

class TempDir {
 public:
  // Creates a uniquely named directory under the system's temporary
  // directory; a failure to create it fails the running test.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the directory, as text.
  std::string operator/(std::string_view name) const;
  // Writes `content` to `name` inside the directory (replacing it) and
  // returns its full path; a failed write fails the running test.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Makes `dir` the working directory until destroyed, then restores the
// previous one.
class ChangeDir {
 public:
  explicit ChangeDir(const std::filesystem::path& dir);
  ~ChangeDir();
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace quodra::testing
