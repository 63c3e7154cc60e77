/*
 * Converts between a ColumnModification and its action text "ALTER COLUMN <column> <clauses>", and
 * writes the human-readable reason for the change. FormatColumnAction writes the clauses in a
 * fixed order (nullability, then default, then type last), joined by ", ". ParseColumnAction reads
 * exactly that shape back, so the two must change together. For example, SET NOT NULL plus INT to
 * BIGINT formats as "ALTER COLUMN c SET NOT NULL, TYPE BIGINT FROM INT".
 */
#include "plan/column_action.h"

#include <vector>

#include "base/strings.h"

namespace quodra::plan {

namespace {

constexpr std::string_view kPrefix = "ALTER COLUMN ";
constexpr std::string_view kSetNotNull = "SET NOT NULL";
constexpr std::string_view kDropNotNull = "DROP NOT NULL";
constexpr std::string_view kSetDefault = "SET DEFAULT";
constexpr std::string_view kDropDefault = "DROP DEFAULT";
constexpr std::string_view kType = "TYPE ";
constexpr std::string_view kFrom = " FROM ";
constexpr std::string_view kSeparator = ", ";

// A case-sensitive prefix match; `text` advances only when the word matched.
bool Consume(std::string_view& text, std::string_view word) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  return true;
}

}  // namespace

std::string ColumnChangeReason(const ColumnModification& m) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  std::vector<std::string> changes;
  if (m.TypeChanged) changes.emplace_back("column data type has changed");
  if (m.NullChange == N::SetNotNull) changes.emplace_back("column no longer accepts NULL");
  if (m.NullChange == N::DropNotNull) changes.emplace_back("column now accepts NULL");
  if (m.DefaultChange == D::Set) changes.emplace_back("column default has changed");
  if (m.DefaultChange == D::Drop) changes.emplace_back("column default has been removed");
  std::string reason = base::Join(changes, "; ");
  // The parts are joined and only the first letter is capitalized, e.g. "Column data type has
  // changed; column no longer accepts NULL". A modification with nothing set gives an empty
  // string.
  if (!reason.empty()) reason[0] = 'C';
  return reason;
}

std::string FormatColumnAction(const ColumnModification& m) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  std::vector<std::string> clauses;
  if (m.NullChange == N::SetNotNull) clauses.emplace_back(kSetNotNull);
  if (m.NullChange == N::DropNotNull) clauses.emplace_back(kDropNotNull);
  if (m.DefaultChange == D::Set) clauses.emplace_back(kSetDefault);
  if (m.DefaultChange == D::Drop) clauses.emplace_back(kDropDefault);
  if (m.TypeChanged)
    clauses.push_back(std::string(kType) + m.NewType + std::string(kFrom) + m.OldType);
  return std::string(kPrefix) + m.Column + " " + base::Join(clauses, kSeparator);
}

std::optional<ColumnModification> ParseColumnAction(std::string_view action,
                                                    std::string_view column) {
  using N = ColumnModification::Nullability;
  using D = ColumnModification::Default;
  ColumnModification m;
  m.Column = std::string(column);
  std::string_view rest = action;
  // The action must start with exactly the prefix, the column as given, and one space; otherwise
  // it is not planner text.
  if (!Consume(rest, kPrefix) || !Consume(rest, column) || !Consume(rest, " ")) return std::nullopt;
  bool first = true;
  while (!rest.empty()) {
    if (!first && !Consume(rest, kSeparator)) return std::nullopt;
    first = false;
    // Nullability and default may each appear once. A repeated clause matches no branch and yields
    // nullopt.
    if (m.NullChange == N::Unchanged && Consume(rest, kSetNotNull)) {
      m.NullChange = N::SetNotNull;
    } else if (m.NullChange == N::Unchanged && Consume(rest, kDropNotNull)) {
      m.NullChange = N::DropNotNull;
    } else if (m.DefaultChange == D::Unchanged && Consume(rest, kSetDefault)) {
      m.DefaultChange = D::Set;
    } else if (m.DefaultChange == D::Unchanged && Consume(rest, kDropDefault)) {
      m.DefaultChange = D::Drop;
    } else if (Consume(rest, kType)) {
      // The last clause: the old type runs to the end of the text.
      const auto from = rest.rfind(kFrom);
      if (from == std::string_view::npos) return std::nullopt;
      m.TypeChanged = true;
      m.NewType = std::string(rest.substr(0, from));
      m.OldType = std::string(rest.substr(from + kFrom.size()));
      // Emptying the rest ends the loop, so nothing may follow the type clause.
      rest = {};
    } else {
      return std::nullopt;
    }
  }
  // Text that parsed but set nothing, such as "ALTER COLUMN c " with no clause, is refused.
  if (m.Empty()) return std::nullopt;
  return m;
}

}  // namespace quodra::plan
