#include "provider/provider.h"

namespace quodra::provider {

ParseResult ParseFailure(std::int64_t start, base::Error error) {
  return ParseResult{base::Value(), start, std::move(error)};
}

base::Error StubRows::Close() {
  closed = true;
  return {};
}

base::Result<std::vector<std::string>> StubRows::Columns() {
  if (closed) return base::Error::New("rows are closed");
  // An empty column list, consistent with a result that has no rows.
  return std::vector<std::string>{};
}

base::Error StubRows::Err() { return {}; }

bool StubRows::Next() { return false; }

base::Error StubRows::Scan(const std::vector<ScanDestination>&) {
  return base::Error::New("no rows to scan");
}

namespace {

// Shared by all three parse methods so their failures carry an identical message.
ParseResult NotImplemented(std::int64_t start) {
  return ParseFailure(start, base::Error::New("dialect parser not implemented"));
}

}  // namespace

// Answers without looking at the token or the context.
bool StubDialectParser::CanParseDataType(const base::Value&, const base::Value&) { return false; }
bool StubDialectParser::CanParseExpression(const base::Value&, const base::Value&) { return false; }
bool StubDialectParser::CanParseStatement(const base::Value&, const base::Value&) { return false; }

ParseResult StubDialectParser::ParseDataType(const std::vector<base::Value>&, std::int64_t start) {
  return NotImplemented(start);
}

ParseResult StubDialectParser::ParseExpression(const std::vector<base::Value>&,
                                               std::int64_t start) {
  return NotImplemented(start);
}

ParseResult StubDialectParser::ParseStatement(const std::vector<base::Value>&, std::int64_t start) {
  return NotImplemented(start);
}

}  // namespace quodra::provider
