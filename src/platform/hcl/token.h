// Tokens of the HCL native syntax, shared by the parser and the formatter.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/hcl/pos.h"

namespace quodra::platform::hcl {

enum class TokenType : uint8_t {
  kOBrace,           // {
  kCBrace,           // }
  kOBrack,           // [
  kCBrack,           // ]
  kOParen,           // (
  kCParen,           // )
  kOQuote,           // " opening a quoted template
  kCQuote,           // " closing it
  kOHeredoc,         // <<EOT or <<-EOT, with its line break
  kCHeredoc,         // the closing marker line, without its line break
  kStar,             // *
  kSlash,            // /
  kPlus,             // +
  kMinus,            // -
  kPercent,          // %
  kEqual,            // =
  kEqualOp,          // ==
  kNotEqual,         // !=
  kLessThan,         // <
  kLessThanEq,       // <=
  kGreaterThan,      // >
  kGreaterThanEq,    // >=
  kAnd,              // &&
  kOr,               // ||
  kBang,             // !
  kDot,              // .
  kComma,            // ,
  kEllipsis,         // ...
  kFatArrow,         // =>
  kQuestion,         // ?
  kColon,            // :
  kTemplateInterp,   // ${ or ${~
  kTemplateControl,  // %{ or %{~
  kTemplateSeqEnd,   // } or ~} closing an interpolation or directive
  kQuotedLit,        // literal text inside a quoted template (escapes undecoded)
  kStringLit,        // literal text inside a heredoc
  kNumberLit,
  kIdent,
  kComment,          // #, // (with their line break) and /* */ comments
  kNewline,
  kEOF,
  // Tokens that are always errors; kept so that tools see every byte.
  kBitwiseAnd,       // &
  kBitwiseOr,        // |
  kBitwiseNot,       // ~
  kBitwiseXor,       // ^
  kApostrophe,       // '
  kBacktick,         // `
  kSemicolon,        // ;
  kInvalid,          // a character the language does not use
  kBadUTF8,          // one byte that is not part of valid UTF-8
  kQuotedNewline,    // a line break inside a quoted template
};

// A token: its type and the source bytes [begin, end) it covers.
struct Token {
  TokenType type;
  uint32_t begin;
  uint32_t end;

  std::string_view Text(std::string_view src) const { return src.substr(begin, end - begin); }
};

// A short name for a token type ("Ident", "OBrace"), for dumps and tests.
std::string_view TokenTypeName(TokenType t);

}  // namespace quodra::platform::hcl
