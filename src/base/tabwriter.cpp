#include "base/tabwriter.h"

#include <vector>

#include "base/strings.h"

namespace quodra::base {

namespace {

struct Cell {
  std::size_t start;
  std::size_t size;
  int width;  // in code points
};

using Line = std::vector<Cell>;

class Layout {
 public:
  Layout(std::string_view text, int minwidth, int tabwidth, int padding, char padchar)
      : text_(text), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding),
        padchar_(padchar) {
    Split();
  }

  std::string Run() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Cells end at tabs and newlines. The last line holds the text after the
  // final newline; its last cell only exists when it is not empty.
  void Split() {
    lines_.emplace_back();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      char c = text_[i];
      if (c != '\t' && c != '\n') continue;
      AddCell(start, i);
      start = i + 1;
      if (c == '\n') lines_.emplace_back();
    }
    if (start < text_.size()) AddCell(start, text_.size());
  }

  void AddCell(std::size_t start, std::size_t end) {
    const std::size_t size = end - start;
    lines_.back().push_back(
        Cell{start, size, static_cast<int>(RuneCount(text_.substr(start, size)))});
  }

  // Lays out lines [line0, line1) whose columns left of widths_.size() are
  // already sized: finds each block of lines that has a cell in the next
  // column, sizes that column over the block and recurses for the columns to
  // its right.
  void Format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t cur = line0; cur < line1; ++cur) {
      // The last cell of a line is the text after its last tab: no column.
      if (column + 1 >= lines_[cur].size()) continue;
      WriteLines(line0, cur);
      line0 = cur;
      int width = minwidth_;
      for (; cur < line1; ++cur) {
        const Line& line = lines_[cur];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + padding_);
      }
      widths_.push_back(width);
      Format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) break;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        const Cell& c = line[j];
        out_.append(text_.substr(c.start, c.size));
        if (j < widths_.size()) WritePadding(c.width, widths_[j]);
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  void WritePadding(int textWidth, int cellWidth) {
    if (padchar_ == '\t') {
      // Tabs pad to the next multiple of the tab width.
      if (tabwidth_ <= 0) return;
      cellWidth = (cellWidth + tabwidth_ - 1) / tabwidth_ * tabwidth_;
      const int n = cellWidth - textWidth;
      out_.append(static_cast<std::size_t>((n + tabwidth_ - 1) / tabwidth_), '\t');
      return;
    }
    if (cellWidth > textWidth) {
      out_.append(static_cast<std::size_t>(cellWidth - textWidth), padchar_);
    }
  }

  std::string_view text_;
  int minwidth_;
  int tabwidth_;
  int padding_;
  char padchar_;
  std::vector<Line> lines_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

TabWriter::TabWriter(std::ostream& out, int minwidth, int tabwidth, int padding, char padchar)
    : out_(out), minwidth_(minwidth), tabwidth_(tabwidth), padding_(padding), padchar_(padchar) {}

void TabWriter::Write(std::string_view text) { buf_.append(text); }

void TabWriter::Flush() {
  const std::string laid = Format(buf_, minwidth_, tabwidth_, padding_, padchar_);
  buf_.clear();
  out_.write(laid.data(), static_cast<std::streamsize>(laid.size()));
}

std::string TabWriter::Format(std::string_view text, int minwidth, int tabwidth, int padding,
                              char padchar) {
  return Layout(text, minwidth, tabwidth, padding, padchar).Run();
}

}  // namespace quodra::base
