// The one SQL lexer of the tool: where quoted texts, identifiers and
// comments begin and end in the dialects the tool writes SQL for. The
// planner checks with it that a piece of user SQL pasted into a statement
// stays one piece of that one statement; `sql fmt` uses it to leave quoted
// texts untouched.
//
// The lexer knows where each dialect's quoted texts begin and end, which is
// all that decides whether a `;` or a `)` belongs to the statement:
//   both      '...' with '' doubled; "..." with "" doubled; -- to the line
//             end; /* ... */
//   PostgreSQL E'...' (also e'...') where a backslash escapes the next
//             character; $tag$ ... $tag$ and $$ ... $$; nested block
//             comments; [ and ] are brackets (ARRAY[1,2], a[1])
//   SQLite    [...] and `...` (with `` doubled) are quoted identifiers; a
//             parameter ($name, @name, :name, #name, with the TCL forms
//             name::x and name(...)) is one token; block comments do not nest
//   generic   for SQL whose dialect is not known: PostgreSQL's forms plus
//             `...` quoted identifiers ([ is a bracket, no named parameters)
// Plain strings follow standard_conforming_strings (a backslash is an
// ordinary character), the PostgreSQL default.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quodra::sql {

enum class SqlDialect { kPostgres, kSQLite, kGeneric };

// "postgres", "sqlite" or "generic".
std::string_view SqlDialectName(SqlDialect dialect);

enum class SqlTokenKind {
  kSpace,
  kComment,           // a line comment (with its line feed) or a block comment
  kWord,              // a key word or an unquoted identifier
  kQuotedIdentifier,  // "...", and in SQLite [...] and `...`
  kString,            // '...', E'...' (the prefix is a token of its own), $tag$...$tag$
  kNumber,
  kParameter,         // $1 in PostgreSQL; $name, @name, :name, #name, ? in SQLite
  kSymbol,            // one character: brackets, ',', ';', operators
};

struct SqlToken {
  SqlTokenKind kind;
  std::string_view text;  // a view into the lexed text
  std::size_t offset;     // byte offset of the token in the lexed text
};

// The tokens of `text`, which must outlive them. Fails (naming the byte
// offset) on a quote, quoted identifier, dollar quote or block comment that
// does not close, on a line comment that runs to the end of the text
// without a line feed, and on a NUL character.
base::Result<std::vector<SqlToken>> LexSQL(std::string_view text, SqlDialect dialect);

// The tokens of `text` for a reader that must take any text: a quote,
// quoted identifier, dollar quote or block comment that does not close runs
// to the end of the text as one token of its kind, a line comment may end
// the text, and a NUL character is a symbol. The tokens cover the text
// without gaps.
std::vector<SqlToken> LexSQLLenient(std::string_view text, SqlDialect dialect);

// How a fragment is used in a statement.
enum class SqlFragment {
  kExpression,  // a type, a default, an index column entry, an index predicate
  kQuery,       // a view definition
};

// Checks that `text` reads as one piece of one statement in `dialect`: it
// lexes (see LexSQL), its brackets balance without closing one it did not
// open, no `;` stands outside quotes and comments, and, for an expression,
// no `,` stands outside brackets. A query must begin with SELECT, WITH or
// VALUES; one `;` at its very end, followed only by white space, is
// allowed. Returns the fragment as it is to be written (a query without that
// final `;` and what follows it), or an error saying what is wrong.
base::Result<std::string> CheckSqlFragment(std::string_view text, SqlFragment kind,
                                           SqlDialect dialect);

}  // namespace quodra::sql
