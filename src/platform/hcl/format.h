// The canonical layout of HCL native syntax.
#pragma once

#include <string>
#include <string_view>

namespace quodra::platform::hcl {

// Rewrites `src` into the canonical layout, token by token: two spaces of
// indentation per open bracket level, one space around operators and none
// inside brackets, the "=" of consecutive single-line attributes (and the
// comments that trail them) aligned in a column, blank lines and comments
// kept, trailing blanks removed. Heredoc and quoted-string text is kept
// byte for byte, as are line endings (LF or CRLF). Only blanks change, and
// never so that two tokens would read as one: a valid file formats to a
// file with the same tree (ranges aside), which formatting again leaves as
// it is. Input with syntax errors is still re-spaced token by token;
// callers that need a valid file parse it first.
std::string Format(std::string_view src);

}  // namespace quodra::platform::hcl
