/*
 * Builds descriptions of ANSI SQL column types, constraints and indexes, checks a type's
 * parameters, renders it as SQL type text and turns each description into JSON. The With… setters
 * each store one field and return the object itself, so calls chain. Validate and String both
 * branch on the same exact type names, and String never calls Validate, so text can be rendered
 * from a type that would fail validation. The ToJSON overloads write the fields that are always
 * present and add the optional ones only when they are set or non-empty.
 */
#include "types/ansi_sql.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/strings.h"

namespace quodra::types {

namespace {

// Matching is exact and case-sensitive, so "varchar" takes none of the CHAR branches in Validate
// or String and prints as it stands.
bool IsCharType(const std::string& t) { return t == "CHAR" || t == "VARCHAR"; }
bool IsDecimalType(const std::string& t) { return t == "DECIMAL" || t == "NUMERIC"; }

// True when `s` holds nothing but Unicode white space (or nothing at all).
bool IsBlank(std::string_view s) {
  // Each pass decodes one code point from the front and drops its byte width; the first
  // non-white-space code point returns false. An empty string returns true, so Validate rejects ""
  // as well as "  ".
  while (!s.empty()) {
    int size = 0;
    char32_t r = base::DecodeRune(s, size);
    if (!u_isUWhiteSpace(static_cast<UChar32>(r))) return false;
    s.remove_prefix(static_cast<std::size_t>(size));
  }
  return true;
}

// A text between single quotes, each single quote inside doubled.
std::string QuoteSQLText(std::string_view s) {
  std::string out = "'";
  // Doubling byte by byte is enough for UTF-8, whose multi-byte sequences never contain the quote
  // byte: O'Brien becomes 'O''Brien'.
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

ANSIType& ANSIType::WithLength(std::int64_t length) {
  Length = length;
  return *this;
}

ANSIType& ANSIType::WithPrecision(std::int64_t precision) {
  Precision = precision;
  return *this;
}

ANSIType& ANSIType::WithScale(std::int64_t scale) {
  Scale = scale;
  return *this;
}

ANSIType& ANSIType::WithValues(std::vector<std::string> values) {
  Values = std::move(values);
  return *this;
}

// A second override for the same provider replaces the first.
ANSIType& ANSIType::WithProviderOverride(const std::string& provider, std::string typeText) {
  Overrides[provider] = std::move(typeText);
  return *this;
}

// Checks stop at the first failure; types other than CHAR, VARCHAR, DECIMAL, NUMERIC and ENUM pass
// with any parameters.
base::Error ANSIType::Validate() const {
  if (Type.empty()) return base::Error::New("ANSI type cannot be empty");
  if (IsCharType(Type)) {
    if (!Length) return base::Error::Format("{} type requires length parameter", Type);
    if (*Length <= 0)
      return base::Error::Format("{} length must be positive, got {}", Type, *Length);
  } else if (IsDecimalType(Type)) {
    if (!Precision) return base::Error::Format("{} type requires precision parameter", Type);
    if (*Precision <= 0) {
      return base::Error::Format("{} precision must be positive, got {}", Type, *Precision);
    }
    // Scale is optional; when set it is only compared with precision, so DECIMAL with precision 5
    // and scale 6 fails.
    if (Scale && *Scale > *Precision) {
      return base::Error::Format("{} scale ({}) cannot exceed precision ({})", Type, *Scale,
                                 *Precision);
    }
  } else if (Type == "ENUM") {
    if (Values.empty()) return base::Error::New("ENUM type requires at least one value");
    for (const auto& v : Values) {
      if (IsBlank(v)) return base::Error::New("ENUM values cannot be empty");
    }
  }
  return {};
}

std::string ANSIType::String() const {
  // Parameters are printed only when present: CHAR with no length renders as plain "CHAR", and
  // DECIMAL with precision 10 and scale 2 as "DECIMAL(10,2)".
  if (IsCharType(Type) && Length) return fmt::format("{}({})", Type, *Length);
  if (IsDecimalType(Type) && Precision) {
    if (Scale) return fmt::format("{}({},{})", Type, *Precision, *Scale);
    return fmt::format("{}({})", Type, *Precision);
  }
  // An ENUM with values a and it's renders as ENUM('a', 'it''s'); provider overrides never appear
  // in this text.
  if (Type == "ENUM" && !Values.empty()) {
    std::vector<std::string> quoted;
    quoted.reserve(Values.size());
    for (const auto& v : Values) quoted.push_back(QuoteSQLText(v));
    return fmt::format("{}({})", Type, base::Join(quoted, ", "));
  }
  return Type;
}

ANSIConstraint& ANSIConstraint::WithName(std::string name) {
  Name = std::move(name);
  return *this;
}

ANSIConstraint& ANSIConstraint::WithColumns(std::vector<std::string> columns) {
  Columns = std::move(columns);
  return *this;
}

ANSIConstraint& ANSIConstraint::WithExpression(std::string expression) {
  Expression = std::move(expression);
  return *this;
}

// Any earlier reference is replaced and its OnDelete and OnUpdate are cleared, so WithOnDelete and
// WithOnUpdate take effect only when called after this.
ANSIConstraint& ANSIConstraint::WithReference(std::string table, std::vector<std::string> columns) {
  Reference = types::Reference{std::move(table), std::move(columns), {}, {}};
  return *this;
}

ANSIConstraint& ANSIConstraint::WithOnDelete(std::string action) {
  if (Reference) Reference->OnDelete = std::move(action);
  return *this;
}

ANSIConstraint& ANSIConstraint::WithOnUpdate(std::string action) {
  if (Reference) Reference->OnUpdate = std::move(action);
  return *this;
}

ANSIIndex& ANSIIndex::WithType(std::string type) {
  Type = std::move(type);
  return *this;
}

ANSIIndex& ANSIIndex::WithUnique(bool unique) {
  Unique = unique;
  return *this;
}

ANSIIndex& ANSIIndex::WithPartial(std::string condition) {
  Partial = std::move(condition);
  return *this;
}

ANSIIndex& ANSIIndex::WithOption(const std::string& key, std::string value) {
  Options[key] = std::move(value);
  return *this;
}

namespace {

// ordered_json keeps insertion order, and std::map yields keys in sorted order, so the output
// object lists keys sorted.
nlohmann::ordered_json TextMap(const std::map<std::string, std::string>& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ANSIType& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = t.Type;
  if (t.Length) j["length"] = *t.Length;
  if (t.Precision) j["precision"] = *t.Precision;
  if (t.Scale) j["scale"] = *t.Scale;
  if (!t.Values.empty()) j["values"] = t.Values;
  if (!t.Overrides.empty()) j["overrides"] = TextMap(t.Overrides);
  return j;
}

nlohmann::ordered_json ToJSON(const Reference& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["table"] = r.Table;
  j["columns"] = r.Columns;
  if (!r.OnDelete.empty()) j["on_delete"] = r.OnDelete;
  if (!r.OnUpdate.empty()) j["on_update"] = r.OnUpdate;
  return j;
}

nlohmann::ordered_json ToJSON(const ANSIConstraint& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = c.Type;
  if (!c.Name.empty()) j["name"] = c.Name;
  if (!c.Columns.empty()) j["columns"] = c.Columns;
  if (!c.Expression.empty()) j["expression"] = c.Expression;
  if (c.Reference) j["reference"] = ToJSON(*c.Reference);
  return j;
}

nlohmann::ordered_json ToJSON(const ANSIIndex& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = i.Name;
  j["columns"] = i.Columns;
  if (!i.Type.empty()) j["type"] = i.Type;
  // Unique is written only when true, so a missing key means not unique.
  if (i.Unique) j["unique"] = true;
  if (!i.Partial.empty()) j["partial"] = i.Partial;
  if (!i.Options.empty()) j["options"] = TextMap(i.Options);
  return j;
}

nlohmann::ordered_json ToJSON(const ANSIDefault& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = d.Type;
  // The value is written even when empty, unlike expression.
  j["value"] = d.Value;
  if (!d.Expression.empty()) j["expression"] = d.Expression;
  return j;
}

}  // namespace quodra::types
