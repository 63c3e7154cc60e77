// A stable text form of syntax trees and diagnostics, one node per line with
// its kind and ranges, for tests and debugging.
#pragma once

#include <string>
#include <string_view>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"

namespace quodra::platform::hcl {

// "line:column:byte-line:column:byte"
std::string PosRangeText(const Range& r);

// The diagnostics (one "diag" line each), then the body of `file`: its
// attributes in source order with their expression trees, then its blocks,
// nested bodies indented by two spaces.
std::string DumpFile(const File& file, const Diagnostics& diags);

// The tokens of `src` (one "Type range quoted-text" line each), then the
// diagnostics of its error tokens.
std::string DumpTokens(std::string_view src, std::string_view filename);

// One expression tree, each line starting with `indent`, the root labelled
// `role`.
std::string DumpExpression(const Expression& e, const std::string& role = "expr",
                           const std::string& indent = "");

}  // namespace quodra::platform::hcl
