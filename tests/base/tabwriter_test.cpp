#include "base/tabwriter.h"

#include <sstream>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

// Layouts with minwidth 0, padding 2 and blank padding.
TEST(TabWriterTest, Layouts) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\tb\tc\naaa\tbbbb\tc\n", "a    b     c\naaa  bbbb  c\n"},
      {"NAME\tTYPE\tVALUE\nfoo\tstring\tbar\nlonger_name\tnumber\t42\n",
       "NAME         TYPE    VALUE\nfoo          string  bar\nlonger_name  number  42\n"},
      // A line without a tab ends every column block.
      {"a\tb\nno tabs\nccc\td\n", "a  b\nno tabs\nccc  d\n"},
      // Each column has its own blocks: the second column stops at "aa\tbb".
      {"a\tb\tc\td\naa\tbb\ncc\tdd\teeee\tf\n", "a   b  c  d\naa  bb\ncc  dd  eeee  f\n"},
      {"x\ty\tz\nxx\n\t\t\nxxx\tyyyy\n", "x  y  z\nxx\n       \nxxx  yyyy\n"},
      // Empty trailing cells still pad their column.
      {"a\t\nbb\t\n", "a   \nbb  \n"},
      {"trail\t\t\nt\tx\ty\n", "trail     \nt      x  y\n"},
      // Text after the last newline: a trailing tab alone makes no column.
      {"a\t", "a"},
      {"a\tb", "a  b"},
      {"\n\na\tb\n", "\n\na  b\n"},
      // Width counts code points, not bytes.
      {"h\u00e9llo\tx\nh\ty\n", "h\u00e9llo  x\nh      y\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    TabWriter w(out);
    w.Write(c.in);
    w.Flush();
    EXPECT_EQ(out.str(), c.want) << c.in;
  }
}

TEST(TabWriterTest, WritesAccumulateUntilFlush) {
  std::ostringstream out;
  TabWriter w(out);
  w.Write("a\tb\n");
  w.Write("ccc\t");
  EXPECT_EQ(out.str(), "");
  w.Write("d\n");
  w.Flush();
  EXPECT_EQ(out.str(), "a    b\nccc  d\n");
  // A flush starts a fresh layout.
  w.Write("x\ty\n");
  w.Flush();
  EXPECT_EQ(out.str(), "a    b\nccc  d\nx  y\n");
}

TEST(TabWriterTest, MinWidthPaddingAndPadChar) {
  EXPECT_EQ(TabWriter::Format("a\tb\tc\nlonger\tb\n", 5, 0, 1, '.'),
            "a......b....c\nlonger.b\n");
}

}  // namespace
}  // namespace quodra::base
