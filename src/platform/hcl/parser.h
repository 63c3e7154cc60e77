// The HCL native-syntax parser.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"

namespace quodra::platform::hcl {

// How many errors a parse reports before it stops reading the source: a
// broken or hostile file fails fast, in bounded memory, and the
// diagnostics end with "Too many errors" (and are marked truncated).
inline constexpr size_t kMaxFileErrors = 100;

// Parses a configuration file (a body of attributes and blocks). Never
// returns null: when the source has syntax errors the errors are appended
// to `diags` and the file holds what could be recovered. `filename` names
// the file in ranges and messages.
std::shared_ptr<const File> ParseConfig(std::string src, std::string_view filename,
                                        Diagnostics& diags);

// Parses `src` as one expression (the whole text, blank lines and comments
// allowed around it). On errors, appends them to `diags` and returns a
// placeholder or partial expression; never returns null.
ExprPtr ParseExpression(std::string src, std::string_view filename, Diagnostics& diags);

}  // namespace quodra::platform::hcl
