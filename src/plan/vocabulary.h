// The closed vocabularies of a plan: change type, risk level and category.
//
// Each is an enum of the values the planners and the analyser use, plus
// Other, which keeps whatever other text a plan file held (an empty risk of
// an ungraded change, a type this tool does not know), so that such a file
// reads back and writes out unchanged and its text can still be shown or
// refused by name. A term converts from its text (any text; the known ones
// become their enum value) and from its enum value; the text is what the
// JSON form and the rendered plan show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quodra::plan {

enum class ChangeKind : std::uint8_t { Other, Create, Update, Delete, Rename };
enum class RiskKind : std::uint8_t { Other, Low, Medium, High, Critical };
enum class CategoryKind : std::uint8_t { Other, NonMigration, MigrationRequired };

// The text of each enum value, indexed by the value (Other has none).
template <typename Kind>
struct TermTexts;
template <>
struct TermTexts<ChangeKind> {
  static constexpr std::array<std::string_view, 5> kTexts = {"", "CREATE", "UPDATE", "DELETE",
                                                             "RENAME"};
};
template <>
struct TermTexts<RiskKind> {
  static constexpr std::array<std::string_view, 5> kTexts = {"", "LOW", "MEDIUM", "HIGH",
                                                             "CRITICAL"};
};
template <>
struct TermTexts<CategoryKind> {
  static constexpr std::array<std::string_view, 3> kTexts = {"", "NON_MIGRATION",
                                                             "MIGRATION_REQUIRED"};
};

template <typename Kind>
class Term {
 public:
  Term() = default;
  Term(Kind kind) : kind_(kind) {}
  Term(std::string_view text) {
    const auto& texts = TermTexts<Kind>::kTexts;
    for (std::size_t i = 1; i < texts.size(); ++i) {
      if (texts[i] == text) {
        kind_ = static_cast<Kind>(i);
        return;
      }
    }
    other_ = text;
  }
  Term(const char* text) : Term(std::string_view(text)) {}
  Term(const std::string& text) : Term(std::string_view(text)) {}

  Kind kind() const { return kind_; }
  // The text this term stands for: its enum value's, or the text it was
  // read from.
  std::string_view text() const {
    return kind_ == Kind::Other ? std::string_view(other_)
                                : TermTexts<Kind>::kTexts[static_cast<std::size_t>(kind_)];
  }
  std::string str() const { return std::string(text()); }
  bool empty() const { return kind_ == Kind::Other && other_.empty(); }

  // Terms are equal when their texts are.
  friend bool operator==(const Term& a, const Term& b) = default;
  friend std::ostream& operator<<(std::ostream& os, const Term& t) { return os << t.text(); }
  // Joined with text, a term stands for its own text.
  friend std::string operator+(const Term& t, std::string_view s) {
    std::string out(t.text());
    out += s;
    return out;
  }
  friend std::string operator+(std::string s, const Term& t) { return s.append(t.text()); }

 private:
  Kind kind_ = Kind::Other;
  std::string other_;  // the text of an Other
};

using ChangeType = Term<ChangeKind>;
using RiskLevel = Term<RiskKind>;
using ChangeCategory = Term<CategoryKind>;

}  // namespace quodra::plan

template <typename Kind>
struct fmt::formatter<quodra::plan::Term<Kind>> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quodra::plan::Term<Kind>& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.text(), ctx);
  }
};
