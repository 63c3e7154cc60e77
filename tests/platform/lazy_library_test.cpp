/*
 * Checks the lazy Library wrapper against the system zlib. A function found by name must behave
 * like the directly linked one and come back at the same address when asked again. A library or
 * symbol that cannot be loaded must end the process with status 127 and a loader-style message.
 */
#include "platform/lazy/library.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace quodra::platform::lazy {
namespace {

TEST(LazyLibraryTest, FindsTheLibrarysOwnFunction) {
  Library zlib("libz.so.1");
  auto version = reinterpret_cast<const char* (*)()>(zlib.Function("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()), std::string(zlibVersion()));
  // Asked again, the library is not opened anew and the answer is the same.
  EXPECT_EQ(reinterpret_cast<void*>(version), zlib.Function("zlibVersion"));
}

TEST(LazyLibraryTest, WhatCannotBeLoadedEndsTheProcessAsTheLoaderWould) {
  struct Case {
    const char* soname;
    const char* function;
    const char* message;
  };
  const Case cases[] = {
      {"libquodra-no-such-library.so.1", "anything",
       "error while loading shared libraries: libquodra-no-such-library.so.1: cannot open shared object file"},
      {"libz.so.1", "quodra_no_such_function", "error while loading shared libraries: .*quodra_no_such_function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    // EXPECT_EXIT runs the block in a child process, so the exit does not end the test; the
    // message is a regular expression matched against that child's standard error.
    EXPECT_EXIT(
        {
          Library library(c.soname);
          library.Function(c.function);
        },
        testing::ExitedWithCode(127), c.message);
  }
}

}  // namespace
}  // namespace quodra::platform::lazy
