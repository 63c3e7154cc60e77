// Fuzzes the SQL formatter over the lexer: literal tokens (strings, quoted
// identifiers, dollar-quoted bodies) come out byte for byte, every other
// token equal ignoring letter case (comments also ignoring white space),
// and formatting again changes nothing but the case of keywords that the
// non-overlapping replacement left for the next pass; a third pass changes
// nothing at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "sql/formatter.h"
#include "sql/lexer.h"

using namespace quodra;
using namespace quodra::sql;

namespace {

std::string Normalised(const SqlToken& t) {
  if (t.kind == SqlTokenKind::kString || t.kind == SqlTokenKind::kQuotedIdentifier) {
    return std::string(t.text);
  }
  std::string out;
  for (char c : t.text) {
    if (t.kind == SqlTokenKind::kComment && (c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                             c == '\f' || c == '\v')) {
      continue;
    }
    out += c;
  }
  return base::ToLowerASCII(out);
}

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  for (const SqlToken& t : LexSQLLenient(text, SqlDialect::kGeneric)) {
    if (t.kind == SqlTokenKind::kSpace) continue;
    out.push_back(std::string(1, static_cast<char>('0' + static_cast<int>(t.kind))) +
                  Normalised(t));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  const SQLFormatter formatter(2, 80);
  const std::string once = *formatter.FormatSQL(sql);
  if (Tokens(once) != Tokens(sql)) abort();
  const std::string twice = *formatter.FormatSQL(once);
  if (base::ToLowerASCII(twice) != base::ToLowerASCII(once)) abort();
  if (*formatter.FormatSQL(twice) != twice) abort();
  return 0;
}
