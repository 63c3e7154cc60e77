/*
 * Creates a uniquely named directory per test with mkdtemp and removes it recursively on
 * destruction; ChangeDir switches the working directory for a scope. Both destructors use the
 * error_code overloads, so cleanup never throws out of a destructor.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quodra::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quodra-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in the buffer itself, which is why pattern.data() is passed and
  // pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  const std::string p = *this / name;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing before the check makes a failed flush show up in the stream state.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << p;
  return p;
}

ChangeDir::ChangeDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

ChangeDir::~ChangeDir() {
  std::error_code ec;
  fs::current_path(old_, ec);
}

}  // namespace quodra::testing
