// Splitting a SQL file into its YAML front matter and its SQL body, and
// decoding the front matter.
//
// A line whose text, trimmed, is exactly "---" is a delimiter; the first
// opens the front matter and the second closes it. The lines in between
// are the front matter, kept as written. The body is what follows the
// second delimiter, or the whole content when there is no second one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sql/metadata.h"

namespace quodra::sql {

struct FrontMatterSplit {
  // The front-matter lines joined with "\n"; empty when none were found.
  std::string yaml;
  bool hasYAML = false;  // at least one line stood between the delimiters
  // The body, trimmed of white space at both ends.
  std::string body;
  // True when a closing delimiter was found; `headerEnd` is then the byte
  // offset just past that delimiter line (after its line feed, or the end
  // of the content when it is the last line).
  bool closed = false;
  std::size_t headerEnd = 0;
};

FrontMatterSplit SplitFrontMatter(std::string_view content);

// Nesting deeper than this fails the decoding instead of recursing further.
inline constexpr int kMaxFrontMatterDepth = 64;

// Decodes front-matter YAML into a new record; unknown keys are ignored and
// an empty or null document gives an empty record. Scalars are accepted for
// text fields. Errors name what is wrong (the YAML reader's message, a value
// of the wrong shape, nesting beyond kMaxFrontMatterDepth).
base::Result<SQLFileMetadata> DecodeFrontMatter(const std::string& yaml);

}  // namespace quodra::sql
