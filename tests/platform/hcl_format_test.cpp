// The canonical layout, rule by rule (the fixture test compares whole files
// with the reference implementation's layout).
#include <string>

#include <gtest/gtest.h>

#include "platform/hcl/format.h"

namespace quodra::platform::hcl {
namespace {

// Each case is checked twice: the input must format to the expected text, and the expected text
// must format to itself. A rule that keeps rewriting output it already produced fails the second
// check.
TEST(HclFormatTest, Rules) {
  // The table holds plain C strings. The what field labels each failure message, so a broken rule
  // is named in the test output.
  const struct {
    const char* what;
    const char* in;
    const char* out;
  } cases[] = {
      {"a run of single-line attributes aligns its equals signs",
       "a=1\nbbb   =  2\n", "a   = 1\nbbb = 2\n"},
      {"a blank line, a comment line or a multi-line value ends the run",
       "a = 1\n\nbb = 2\n# c\nccc = 3\nd = [\n1]\ne = 5\n",
       "a = 1\n\nbb = 2\n# c\nccc = 3\nd = [\n1]\ne = 5\n"},
      {"trailing comments of a run align after the widest line",
       "a = 1 # one\nbbb = 22222 # two\n", "a   = 1     # one\nbbb = 22222 # two\n"},
      {"two spaces per open bracket level, also inside blocks",
       "b {\nc {\nd = [\n1,\n]\n}\n}\n", "b {\n  c {\n    d = [\n      1,\n    ]\n  }\n}\n"},
      {"spaces around binary operators, none after a negation",
       "x = a+-b*c\ny = 1 - - 1\nz = !a&&b\n", "x = a + -b * c\ny = 1 - -1\nz = !a && b\n"},
      {"none inside brackets, one inside single-line braces",
       "x = f( a , [ 1 ] ,{a=1} ,{} )\n", "x = f(a, [1], { a = 1 }, {})\n"},
      {"template text and heredocs stay as written; interpolations are tidied",
       "x = <<EOT\n   keep   ${ a }\nEOT\ny = \"  ${ b }  \"\n",
       "x = <<EOT\n   keep   ${a}\nEOT\ny = \"  ${b}  \"\n"},
      {"line endings are kept, trailing blanks dropped",
       "a = 1   \r\n\r\n\r\nb = 2\r\n", "a = 1\r\n\r\n\r\nb = 2\r\n"},
      // The reference layout writes "x.0.1" here, which reads as x[0.1].
      {"a number is not joined with a following dot and number into a fraction",
       "a = x.0 .1\nb = x . 0 . y\n", "a = x.0 .1\nb = x.0.y\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.in), c.out) << c.what;
    // Formatting the expected output again must change nothing. For example, "a   = 1\nbbb = 2\n"
    // is already aligned, so a second pass that padded it further would fail here.
    EXPECT_EQ(Format(c.out), c.out) << c.what << " (idempotent)";
  }
}

}  // namespace
}  // namespace quodra::platform::hcl
