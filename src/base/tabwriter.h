// An elastic tab writer: aligns tab-separated cells into columns.
//
// Text is buffered until Flush(). Each line is split into cells at '\t'; a
// cell is the text before a tab, and the text after the last tab of a line is
// not part of any column. A column block is a run of consecutive lines that
// all have a cell in that column; every cell of a block is padded with
// `padchar` to the width of the block's widest cell plus `padding` (and at
// least `minwidth`). Widths count Unicode code points. This is the layout of
// Go's text/tabwriter with flags 0 and a blank pad character.
//
// Not thread-safe; one writer per output.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace quodra::base {

class TabWriter {
 public:
  explicit TabWriter(std::ostream& out, int minwidth = 0, int tabwidth = 8, int padding = 2,
                     char padchar = ' ');

  // Buffers `text`; nothing is written before Flush().
  void Write(std::string_view text);

  // Lays out everything buffered and writes it to the stream. A final line
  // without a newline is written as it stands (still aligned).
  void Flush();

  // Lays out `text` in one go, as Write(text) followed by Flush() would.
  static std::string Format(std::string_view text, int minwidth = 0, int tabwidth = 8,
                            int padding = 2, char padchar = ' ');

 private:
  std::ostream& out_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;
  std::string buf_;
};

}  // namespace quodra::base
