// The HCL native-syntax lexer.
#pragma once

#include <string_view>
#include <vector>

#include "platform/hcl/diagnostic.h"
#include "platform/hcl/source_map.h"
#include "platform/hcl/token.h"

namespace quodra::platform::hcl {

// Splits a whole configuration file into tokens. Every byte of `src` lies in
// exactly one token or in skipped blanks (spaces, tabs, a leading byte-order
// mark); the list always ends with one kEOF token. Lexing never fails:
// characters the language does not use become error tokens, which
// CheckTokens reports.
std::vector<Token> LexConfig(std::string_view src);

// Like LexConfig, but stops after `maxErrorTokens` error tokens: the list
// then ends with a kEOF token where lexing stopped, and `stopped` is set.
std::vector<Token> LexConfig(std::string_view src, size_t maxErrorTokens, bool* stopped);

// The diagnostics for the error tokens of `tokens` (invalid characters,
// invalid UTF-8, bitwise operators, line breaks inside quoted strings), in
// token order.
// `map` is the source's.
Diagnostics CheckTokens(const std::vector<Token>& tokens, const SourceMap& map);

}  // namespace quodra::platform::hcl
