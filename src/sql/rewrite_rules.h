// The text rewrites of the cross-dialect generator, in the order they run:
// DATE_TRUNC, NOW(), CONCAT (BigQuery, left as written), LENGTH(, RANDOM(),
// JSON_EXTRACT and MEDIAN, then the trailing LIMIT/OFFSET clause and the
// boolean literals TRUE and FALSE; and BigQuery's COUNT(DISTINCT ...)
// optimisation.
//
// The rules are case-sensitive patterns (lower-case function names are left
// alone); they never parse the SQL. A match counts only when it neither
// begins nor ends inside a string literal, quoted identifier, dollar-quoted
// body or comment, so a 'TRUE' string or a DATE_TRUNC in a comment stays as
// written; literals lying wholly inside a match (the DATE_TRUNC period, the
// JSON path) are its arguments. Every piece of caller text copied into a
// replacement passes the builder's checks first; a refused piece keeps the
// matched text and adds a warning, a function the target lacks adds an
// unsupported-feature line. Nothing here fails.
//
// Running the rules again over their own output changes nothing and adds
// no warning.
#pragma once

#include <string>
#include <string_view>

#include "sql/generator.h"
#include "sql/secure_builder.h"

namespace quodra::sql {

// The function rewrites for `target`, recorded in `result`.
std::string translateFunctions(std::string_view sql, std::string_view target,
                               const SecureCrossProviderBuilder& builder,
                               ProviderSQLResult& result);

// The trailing LIMIT/OFFSET clause, then the boolean literals.
std::string translateSyntax(std::string_view sql, std::string_view target,
                            const SecureCrossProviderBuilder& builder, ProviderSQLResult& result);

// For capabilities of dialect "bigquery": COUNT(DISTINCT x) (any letter
// case) becomes APPROX_COUNT_DISTINCT(x), one line in result.Optimizations
// per replacement. Other dialects: unchanged.
std::string applyProviderOptimizations(std::string_view sql, const ProviderCapabilities& caps,
                                       const SecureCrossProviderBuilder& builder,
                                       ProviderSQLResult& result);

}  // namespace quodra::sql
