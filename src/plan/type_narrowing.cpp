/*
 * Decides whether changing a column's type text from one type to another lowers what the column
 * can hold. Each text is parsed into an upper-cased name and parenthesised arguments, then
 * classified into a family and up to two bounds (length, whole and fraction digits, or bits). Two
 * types are compared only within one family. Texts that do not parse, names not listed, and
 * changes across families never count as narrowing.
 */
#include "plan/type_narrowing.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"

namespace quodra::plan {

namespace {

// Stands for no limit in a dimension, for example TEXT's length or an unparameterised NUMERIC.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

enum class Family { kCharacter, kExact, kInteger, kFloat };

// What a type can hold, by family: a length in characters, digits before and
// after the decimal point, or a width in bits. A narrower type has a smaller
// bound in some dimension.
struct Capacity {
  Family family;
  std::uint64_t first = kUnbounded;   // length, integer digits or bits
  std::uint64_t second = kUnbounded;  // fraction digits (exact numbers only)
};

// A type text split into its upper-cased name (inner blanks collapsed) and
// the arguments in parentheses.
struct TypeText {
  std::string name;
  std::vector<std::string> args;
  bool parenthesised = false;
};

// Worked example: "  numeric ( 10, 2 ) " gives name "NUMERIC" with args "10" and "2"; "double
// precision" gives "DOUBLE PRECISION".
std::optional<TypeText> ParseTypeText(std::string_view text) {
  TypeText t;
  std::string_view rest = base::TrimSpace(text);
  std::string_view name = rest;
  if (auto open = rest.find('('); open != std::string_view::npos) {
    // Only "NAME(args)" with nothing after the closing parenthesis.
    if (rest.back() != ')') return std::nullopt;
    name = rest.substr(0, open);
    std::string_view inside = rest.substr(open + 1, rest.size() - open - 2);
    // Nested parentheses, as in "A(B(1))", are not parsed.
    if (inside.find_first_of("()") != std::string_view::npos) return std::nullopt;
    for (const auto& arg : base::Split(inside, ",")) {
      t.args.push_back(base::ToUpperASCII(base::TrimSpace(arg)));
    }
    t.parenthesised = true;
  }
  for (const auto& word : base::Split(base::ToUpperASCII(base::TrimSpace(name)), " ")) {
    if (word.empty()) continue;
    if (!t.name.empty()) t.name += ' ';
    t.name += word;
  }
  if (t.name.empty()) return std::nullopt;
  return t;
}

// The whole text must be digits: "10a", "-1" and values beyond 64 bits give nullopt.
std::optional<std::uint64_t> Number(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool OneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

std::optional<Capacity> Character(const TypeText& t, std::uint64_t lengthWithoutArgs) {
  // Without parentheses the family default applies: unbounded for the VARCHAR names, 1 for the
  // CHAR names.
  if (!t.parenthesised) return Capacity{Family::kCharacter, lengthWithoutArgs};
  if (t.args.size() != 1) return std::nullopt;
  if (t.args[0] == "MAX") return Capacity{Family::kCharacter, kUnbounded};
  auto n = Number(t.args[0]);
  if (!n) return std::nullopt;
  return Capacity{Family::kCharacter, *n};
}

std::optional<Capacity> Exact(const TypeText& t) {
  if (!t.parenthesised) return Capacity{Family::kExact};
  if (t.args.empty() || t.args.size() > 2) return std::nullopt;
  auto precision = Number(t.args[0]);
  auto scale = t.args.size() == 2 ? Number(t.args[1]) : std::optional<std::uint64_t>(0);
  if (!precision || !scale) return std::nullopt;
  // NUMERIC(10,2) gives 8 whole and 2 fraction digits, NUMERIC(5) gives 5 and 0, and a scale above
  // the precision gives 0 whole digits.
  std::uint64_t whole = *precision > *scale ? *precision - *scale : 0;
  return Capacity{Family::kExact, whole, *scale};
}

std::optional<Capacity> Integer(const TypeText& t, std::uint64_t bits) {
  // INT(11) and the like give a display width, not a range.
  if (t.args.size() > 1 || (t.parenthesised && !Number(t.args.at(0)))) return std::nullopt;
  return Capacity{Family::kInteger, bits};
}

std::optional<Capacity> Classify(std::string_view text) {
  auto parsed = ParseTypeText(text);
  if (!parsed) return std::nullopt;
  const TypeText& t = *parsed;
  const std::string& n = t.name;
  if (OneOf(n, {"VARCHAR", "CHARACTER VARYING", "CHAR VARYING", "NVARCHAR", "NATIONAL CHARACTER VARYING",
                "VARCHAR2", "NVARCHAR2", "BPCHAR"})) {
    return Character(t, kUnbounded);
  }
  if (OneOf(n, {"CHAR", "CHARACTER", "NCHAR", "NATIONAL CHARACTER"})) return Character(t, 1);
  if (OneOf(n, {"TEXT", "CLOB", "STRING"})) {
    if (t.parenthesised) return std::nullopt;
    return Capacity{Family::kCharacter, kUnbounded};
  }
  if (OneOf(n, {"NUMERIC", "DECIMAL", "DEC", "NUMBER"})) return Exact(t);
  if (n == "TINYINT") return Integer(t, 8);
  if (OneOf(n, {"SMALLINT", "INT2", "SMALLSERIAL", "SERIAL2"})) return Integer(t, 16);
  if (n == "MEDIUMINT") return Integer(t, 24);
  if (OneOf(n, {"INTEGER", "INT", "INT4", "SERIAL", "SERIAL4"})) return Integer(t, 32);
  if (OneOf(n, {"BIGINT", "INT8", "BIGSERIAL", "SERIAL8"})) return Integer(t, 64);
  // Reached only after the integer names, so this rejects REAL(4), DOUBLE(8) and the like, and
  // leaves FLOAT(n) to the case below.
  if (t.parenthesised && n != "FLOAT") return std::nullopt;
  if (OneOf(n, {"REAL", "FLOAT4"})) return Capacity{Family::kFloat, 24};
  if (OneOf(n, {"DOUBLE PRECISION", "DOUBLE", "FLOAT8"})) return Capacity{Family::kFloat, 53};
  if (n == "FLOAT") {
    if (!t.parenthesised) return Capacity{Family::kFloat, 53};
    if (t.args.size() != 1) return std::nullopt;
    auto bits = Number(t.args[0]);
    if (!bits || *bits == 0 || *bits > 53) return std::nullopt;
    // FLOAT(n) is rounded up to one of two widths: FLOAT(10) counts as 24 bits, FLOAT(30) as 53.
    return Capacity{Family::kFloat, *bits <= 24 ? 24u : 53u};
  }
  return std::nullopt;
}

}  // namespace

bool IsDataTypeNarrowing(std::string_view from, std::string_view to) {
  auto old = Classify(from);
  auto next = Classify(to);
  if (!old || !next || old->family != next->family) return false;
  // A drop in either bound counts: VARCHAR(100) to VARCHAR(50) narrows, and so does NUMERIC(10,2)
  // to NUMERIC(10,4), since its whole digits fall from 8 to 6. INT to BIGINT does not narrow, and
  // INT to VARCHAR is a family change, so it is not narrowing either.
  return next->first < old->first || next->second < old->second;
}

}  // namespace quodra::plan
