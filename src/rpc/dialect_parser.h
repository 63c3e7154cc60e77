// The dialect parser the host hands out for a plug-in. A plug-in's parser
// never crosses the connection: the plug-in only names its dialect in a
// DialectParserInfo, and the host answers from fixed keyword tables
// (RPCDialectParserAdapter), falling back to a small generic parser over
// token lists (StubDialectParser) for everything the tables do not answer.
//
// Tokens are values of any kind; a text token is looked at unchanged, any
// other in its default text form. Every table lookup compares that text
// exactly, letter case included. Neither type has mutable state: both may be
// shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"
#include "provider/provider.h"

namespace quodra::rpc {

// How a plug-in describes its dialect parser. SupportedDialect selects the
// adapter's keyword tables.
struct DialectParserInfo {
  std::string Name;
  std::string SupportedDialect;
  std::string Version;

  friend bool operator==(const DialectParserInfo&, const DialectParserInfo&) = default;
};

// Parse results. A parsing operation returns them as a value map keyed by
// the JSON keys ("type"/"tokens", "base_type"/"parameters").
struct SQLStatement {
  std::string Type;  // the statement's first token
  std::vector<std::string> Tokens;

  base::Value ToValue() const;
};

struct SQLExpression {
  std::string Type;  // "function", "literal", "identifier" or "complex"
  std::vector<std::string> Tokens;

  base::Value ToValue() const;
};

struct SQLDataType {
  std::string BaseType;  // the type's first token
  std::vector<std::string> Parameters;

  base::Value ToValue() const;
};

// The text a token is looked at as: a text unchanged, any other value in its
// default text form.
std::string tokenToString(const base::Value& token);

// The generic parser. A start position below zero or at or past the end of
// the tokens fails with "unexpected end of tokens"; an empty first token
// fails with "invalid token at position %d" (statement), "invalid data type
// token at position %d" or "invalid expression token at position %d".
// Unbalanced parentheses are not errors: a missing ")" consumes the rest of
// the list, an extra ")" ends an expression.
class StubDialectParser : public provider::DialectParser {
 public:
  bool CanParseDataType(const base::Value& token, const base::Value& context) override;
  bool CanParseExpression(const base::Value& token, const base::Value& context) override;
  bool CanParseStatement(const base::Value& token, const base::Value& context) override;

  // A base type and, when the next token is "(", its parameters up to ")"
  // ("," and " " skipped).
  provider::ParseResult ParseDataType(const std::vector<base::Value>& tokens,
                                      std::int64_t start) override;
  // Tokens up to a statement boundary at nesting depth 0 (not consumed), an
  // expression boundary at depth 0 (consumed, the last token) or an
  // unmatched ")" (not consumed).
  provider::ParseResult ParseExpression(const std::vector<base::Value>& tokens,
                                        std::int64_t start) override;
  // Tokens up to the end of the list or a ";" (consumed, not stored).
  provider::ParseResult ParseStatement(const std::vector<base::Value>& tokens,
                                       std::int64_t start) override;
};

// Answers CanParseStatement and CanParseDataType from the tables of the
// dialect that `info->SupportedDialect` selects ("postgres"/"postgresql",
// "mysql", "mssql"/"sqlserver", "sqlite"); with no description or another
// dialect name it answers as `fallback` does. Parsing is the fallback's.
class RPCDialectParserAdapter : public provider::DialectParser {
 public:
  RPCDialectParserAdapter(std::optional<DialectParserInfo> info, StubDialectParser fallback)
      : info(std::move(info)), fallback(fallback) {}

  bool CanParseDataType(const base::Value& token, const base::Value& context) override;
  bool CanParseExpression(const base::Value& token, const base::Value& context) override;
  bool CanParseStatement(const base::Value& token, const base::Value& context) override;
  provider::ParseResult ParseDataType(const std::vector<base::Value>& tokens,
                                      std::int64_t start) override;
  provider::ParseResult ParseExpression(const std::vector<base::Value>& tokens,
                                        std::int64_t start) override;
  provider::ParseResult ParseStatement(const std::vector<base::Value>& tokens,
                                       std::int64_t start) override;

 private:
  std::optional<DialectParserInfo> info;
  StubDialectParser fallback;
};

// An adapter over `info` (absent when the plug-in described no parser) with
// a StubDialectParser as its fallback.
std::shared_ptr<RPCDialectParserAdapter> NewRPCDialectParserAdapter(
    std::optional<DialectParserInfo> info);

}  // namespace quodra::rpc
