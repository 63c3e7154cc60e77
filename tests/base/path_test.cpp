/*
 * Checks the lexical path helpers against tables of inputs. CleanPath removes repeated slashes and
 * "." and ".." parts. JoinPath gives empty text only when both parts are empty, and otherwise the
 * cleaned join. IsWithin compares cleaned paths component by component.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

// ".." above the root is dropped ("/.." gives "/") but kept at the start of a relative path
// ("a/../.." gives ".."). Names like "..." and "..a" are ordinary components.
TEST(PathTest, Clean) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../a/b", "../../a/b"},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../../..", ".."},
      {"/a/b/../../../c", "/c"},
      {"./a", "a"},
      {"a/.", "a"},
      {"abc/def/..", "abc"},
      {".../a", ".../a"},
      {"..a/b", "..a/b"},
      {"a/../b/../c", "c"},
      {"../a/../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << '"' << c.in << '"';
}

TEST(PathTest, Join) {
  const struct {
    std::string a, b, want;
  } cases[] = {
      {"", "", ""},
      {"a", "", "a"},
      {"", "b", "b"},
      {"a", "b", "a/b"},
      {"a/", "/b", "a/b"},
      {"/a", "../../b", "/b"},
      {"a", "..", "."},
  };
  // "a" joined with ".." cleans to "." rather than to the empty text.
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

// Matching is by whole component, so "ab" is not within "a". Both sides are cleaned first, so
// "a/../b" leaves "a". A relative path is never within an absolute base.
TEST(PathTest, IsWithin) {
  const struct {
    std::string base, path;
    bool want;
  } cases[] = {
      {"a", "a", true},
      {"a", "a/b", true},
      {"a/", "./a/b/../c", true},
      {"a", "ab", false},
      {"a", "a/../b", false},
      {"a/b", "a", false},
      {"/srv", "/srv/x", true},
      {"/srv", "/srv/../etc", false},
      {"/", "/etc", true},
      {".", "x/y", true},
      {".", "../x", false},
      {".", "..", false},
      {"/srv", "srv/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWithin(c.base, c.path), c.want) << c.base << " / " << c.path;
  }
}

}  // namespace
}  // namespace quodra::base
