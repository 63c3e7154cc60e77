// SecureCrossProviderBuilder: checks each piece of caller text before a
// dialect rewrite copies it into generated SQL, and builds the small
// dialect-specific fragments the rewrites put in place of a match.
//
// The checks refuse rather than repair: a refused piece makes the caller
// keep the text it matched and report the error. They are input validation
// for the rewrites, not a security boundary: a statement that passes
// ValidateSQLStatement may still do anything its text says.
//
// The builder has no state of its own (its patterns are compiled once per
// process and shared), never alters the text it checks, and may be used by
// any number of threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quodra::sql {

class SecureCrossProviderBuilder {
 public:
  // "identifier cannot be empty"; a name that is not a letter or underscore
  // followed by at most 299 letters, digits or underscores; one of the 40
  // reserved words in any letter case.
  base::Error ValidateIdentifier(std::string_view name) const;
  // One to ten ASCII digits, at most 1000000000.
  base::Error ValidateNumeric(std::string_view value) const;
  // "$" followed by members ".name" or "[index]".
  base::Error ValidateJSONPath(std::string_view path) const;
  // A column, a dotted name or a call such as lower(name): no control
  // characters, no forbidden symbol anywhere, no forbidden key word standing
  // as a word of its own, at most 300 bytes once trimmed, and only letters,
  // digits, underscores, dots and parentheses.
  base::Error ValidateExpression(std::string_view expression) const;
  // Refuses an empty statement and one holding a pattern that commonly
  // marks an injected statement or comment. The patterns are sought with
  // the contents of string literals and quoted identifiers blanked (their
  // quote characters kept), so "--" inside a literal passes while a real
  // comment does not; the NUL character is refused anywhere.
  base::Error ValidateSQLStatement(std::string_view statement) const;

  // The identifier check, then the name quoted so that it names what the
  // bare name names in `dialect`: backticks for "mysql" and "bigquery",
  // double quotes elsewhere; lower-cased inside the quotes for "postgres"
  // and "redshift" and upper-cased for "snowflake", which fold unquoted
  // names that way.
  base::Result<std::string> QuoteIdentifier(std::string_view name, std::string_view dialect) const;

  // "DATE_FORMAT(expression, 'format')".
  base::Result<std::string> BuildDateFormatMySQL(std::string_view expression,
                                                 std::string_view format) const;
  // "DATE_TRUNC(expression, PERIOD)" for one of BigQuery's ten periods.
  base::Result<std::string> BuildDateTruncBigQuery(std::string_view expression,
                                                   std::string_view period) const;
  // "\"column\"->>'field'" for a single-member path "$.field".
  base::Result<std::string> BuildJSONExtractPostgres(std::string_view column,
                                                     std::string_view path) const;
  // "\"COLUMN\":field" for a single-member path "$.field".
  base::Result<std::string> BuildJSONExtractSnowflake(std::string_view column,
                                                      std::string_view path) const;
  // "PERCENTILE_CONT(0.5) WITHIN GROUP (ORDER BY expression)"; the fraction
  // must lie in [0, 1] and prints with one decimal.
  base::Result<std::string> BuildPercentileCont(std::string_view expression,
                                                double fraction) const;
  // The dialect's limit clause; an empty `offset` means none. "mssql" gives
  // "TOP n" without an offset; "redshift" and unknown dialects have no form.
  base::Result<std::string> BuildLimitOffset(std::string_view limit, std::string_view offset,
                                             std::string_view dialect) const;
  // "APPROX_COUNT_DISTINCT(expression)".
  base::Result<std::string> BuildApproxCountDistinct(std::string_view expression) const;

  // Whether a MySQL date format holds nothing but format tokens, separators
  // and text without quotes or semicolons.
  bool isValidDateFormat(std::string_view format) const;
};

SecureCrossProviderBuilder NewSecureCrossProviderBuilder();

}  // namespace quodra::sql
