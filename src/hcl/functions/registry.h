// The expression function table: the 83 functions that expressions of the
// project's HCL files may call by name, in eight groups (string, collection,
// type conversion, math, logic, encoding, date and time, utility).
//
// Every evaluation context gets its own table: NewRegistry builds a complete
// one (each construction writes "Function registry initialized" with
// total_functions on the component logger "functions"), and the caller
// copies the entries of GetFunctions into its context, where a function of
// its own under the same name replaces the table's. A registry is never
// changed after NewRegistry returns; it is not shared between threads.
#pragma once

#include <string_view>

#include "platform/cty/function.h"

namespace quodra::hcl::functions {

class Registry {
 public:
  // The registry's own table (not a copy), by name.
  const platform::cty::FunctionTable& GetFunctions() const noexcept { return functions_; }

  bool HasFunction(std::string_view name) const { return functions_.find(name) != functions_.end(); }

 private:
  friend Registry NewRegistry();
  Registry() = default;

  // The group adders, called by NewRegistry in this order. Each writes a
  // debug line before and after its group.
  void addStringFunctions();
  void addCollectionFunctions();
  void addTypeConversionFunctions();
  void addMathFunctions();
  void addLogicFunctions();
  void addEncodingFunctions();
  void addDateTimeFunctions();
  void addUtilityFunctions();

  void putStandard(std::string_view name);
  void put(std::string_view name, platform::cty::Function function);

  platform::cty::FunctionTable functions_;
};

// A new table holding all 83 functions. Building it cannot fail.
Registry NewRegistry();

}  // namespace quodra::hcl::functions
