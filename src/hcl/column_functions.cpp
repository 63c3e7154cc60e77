/*
 * Builds the column functions of the expression function table, each as a FunctionSpec with a
 * dynamic return type and an impl lambda. Merging concatenates the entries of all its arguments
 * into one object. Removing and selecting share one filter builder that differs only in the public
 * name, the name of the list parameter and whether listed names are kept. Every column argument is
 * checked through IsColumnSet before its entries are read.
 */
#include "hcl/column_functions.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quodra::hcl {

using platform::cty::Function;
using platform::cty::FunctionSpec;
using platform::cty::Outcome;
using platform::cty::Parameter;
using platform::cty::Type;
using platform::cty::Value;

namespace {

// Objects and maps are the only kinds whose AsEntries the impls below read.
bool IsColumnSet(const Value& v) { return v.type().IsObject() || v.type().IsMap(); }

Parameter ColumnsParam() { return Parameter{"columns", "an object or map of columns", Type::Dynamic()}; }

// Keeps the entries of `columns` whose name is (`keep`) or is not in the
// list of names.
Function FilterColumnsFunc(std::string name, std::string listName, bool keep) {
  FunctionSpec spec;
  spec.description = keep ? "Keeps the named columns" : "Removes the named columns";
  spec.params = {ColumnsParam(), Parameter{listName, "column names", Type::List(Type::String())}};
  spec.type = platform::cty::StaticReturnType(Type::Dynamic());
  // `name` is captured so errors name the public function. Example: columns {a=1, b=2} with the
  // list ["a"]: select keeps a, remove keeps b.
  spec.impl = [name, keep](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
    const Value& columns = args[0];
    if (!IsColumnSet(columns)) {
      return base::Error::New(fmt::format("{}: first argument must be an object or map, got {}", name,
                                          columns.type().FriendlyName()));
    }
    // Duplicate names in the list collapse into one entry here.
    std::set<std::string, std::less<>> names;
    for (const Value& n : args[1].AsElements()) {
      // Index 1 ties the error to the list argument rather than to the columns.
      if (n.IsNull()) return platform::cty::ArgumentError(1, base::Error::New("the list must not hold null names"));
      // An unknown name could be any column: the result is open too.
      if (!n.IsKnown()) return Value::DynamicVal();
      names.insert(n.AsString());
    }
    Value::Entries kept;
    for (const auto& [column, value] : columns.AsEntries()) {
      // A name is in the result when its presence in the list equals `keep`: found and keep true,
      // or absent and keep false.
      if ((names.count(column) != 0) == keep) kept.emplace_back(column, value);
    }
    // The result is always an object, even for a map input. An empty list returns every entry for
    // remove and none for select.
    return Value::ObjectVal(std::move(kept));
  };
  return Function(std::move(spec));
}

}  // namespace

Function MergeColumnsFunc() {
  FunctionSpec spec;
  spec.description = "Merges sets of columns, later ones winning";
  // As a variadic parameter it takes any number of column sets; with none, `merged` stays empty.
  spec.varParam = ColumnsParam();
  spec.type = platform::cty::StaticReturnType(Type::Dynamic());
  spec.impl = [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
    Value::Entries merged;
    for (const Value& columns : args) {
      if (!IsColumnSet(columns)) {
        return base::Error::New(fmt::format("merge_columns: argument must be an object or map, got {}",
                                            columns.type().FriendlyName()));
      }
      // Entries are appended in argument order, so a duplicate from a later argument lands after
      // the earlier one.
      for (const auto& entry : columns.AsEntries()) merged.push_back(entry);
    }
    // Of two entries with the same name the later one counts.
    return Value::ObjectVal(std::move(merged));
  };
  return Function(std::move(spec));
}

Function RemoveColumnsFunc() { return FilterColumnsFunc("remove_columns", "remove_list", false); }

Function SelectColumnsFunc() { return FilterColumnsFunc("select_columns", "select_list", true); }

}  // namespace quodra::hcl
