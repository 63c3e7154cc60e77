// The action text of a column modification, written by the planner and read
// back by the change analyser, so that the grading sees exactly what the
// change does.
//
// Form: "ALTER COLUMN <column>" followed by the clauses that apply, joined by
// ", ": " SET NOT NULL" or " DROP NOT NULL", then " SET DEFAULT" or
// " DROP DEFAULT", then, always last, " TYPE <new type> FROM <old type>".
// A change of the type alone reads "ALTER COLUMN c TYPE varchar(100) FROM
// varchar(50)".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quodra::plan {

struct ColumnModification {
  enum class Nullability { Unchanged, SetNotNull, DropNotNull };
  enum class Default { Unchanged, Set, Drop };

  std::string Column;
  Nullability NullChange = Nullability::Unchanged;
  Default DefaultChange = Default::Unchanged;
  bool TypeChanged = false;
  std::string NewType;
  std::string OldType;

  bool Empty() const {
    return NullChange == Nullability::Unchanged && DefaultChange == Default::Unchanged &&
           !TypeChanged;
  }
};

std::string FormatColumnAction(const ColumnModification& m);

// The reason of the change, naming each thing that changed in the order
// type, nullability, default, as in "Column data type has changed; column
// no longer accepts NULL" or "Column default has been removed".
std::string ColumnChangeReason(const ColumnModification& m);

// The modification an action of the form above describes for `column`, or
// nothing when the text is not of that form.
std::optional<ColumnModification> ParseColumnAction(std::string_view action,
                                                    std::string_view column);

}  // namespace quodra::plan
