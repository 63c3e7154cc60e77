/*
 * Wraps names in a quote character, doubling that character inside them, and checks that words are
 * plain ASCII.
 */
#include "state/backends/sql_names.h"

namespace quodra::state::backends {

namespace {

std::string Quote(std::string_view name, char q) {
  std::string out(1, q);
  for (char c : name) {
    // Doubling keeps an embedded quote from closing the name: with backticks a`b becomes `a``b`.
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

}  // namespace

std::string QuoteIdentifier(std::string_view name) { return Quote(name, '"'); }
std::string QuoteMySQLIdentifier(std::string_view name) { return Quote(name, '`'); }

bool IsPlainWord(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    // Explicit ASCII ranges, so the result does not depend on locale.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quodra::state::backends
