// The house style of `sql fmt` for a SQL body: trimmed lines without blank
// lines, upper-case keywords, one indent for AND/OR continuation lines.
//
// Text inside string literals ('...', E'...', $tag$...$tag$) and quoted
// identifiers ("...", `...`) is kept byte for byte by every step: a line
// break inside one does not start a new line, and no keyword inside one is
// touched. Comments are formatted like any other text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::sql {

class SQLFormatter {
 public:
  // `tabWidth` spaces make one indent (zero or more); `lineWidth` is kept
  // for the command line and read by nothing.
  SQLFormatter(int tabWidth, int lineWidth) : tabWidth_(tabWidth), lineWidth_(lineWidth) {}

  // Never fails.
  base::Result<std::string> FormatSQL(std::string_view sql) const;

 private:
  int tabWidth_;
  [[maybe_unused]] int lineWidth_;
};

}  // namespace quodra::sql
