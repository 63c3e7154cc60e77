// Names from the settings of the SQL backends, made safe to place in SQL
// text: identifiers are always quoted for their server, and the character
// set and collation of MySQL tables must be plain words.
#pragma once

#include <string>
#include <string_view>

namespace quodra::state::backends {

// `name` in double quotes, each double quote inside doubled (PostgreSQL,
// SQLite): my"table -> "my""table".
std::string QuoteIdentifier(std::string_view name);
// `name` in backticks, each backtick inside doubled (MySQL).
std::string QuoteMySQLIdentifier(std::string_view name);
// True when `word` is one or more of A-Z, a-z, 0-9 and _.
bool IsPlainWord(std::string_view word);

}  // namespace quodra::state::backends
