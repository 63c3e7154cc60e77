// Provider-neutral (ANSI) descriptions of SQL column types, constraints,
// indexes and defaults. The records are plain values built with chained
// setters; ANSIType can check and render itself. Type names are recognised in
// upper case only ("varchar" is just another name).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quodra::types {

// A column type.
struct ANSIType {
  ANSIType() = default;
  explicit ANSIType(std::string type) : Type(std::move(type)) {}

  std::string Type;  // "VARCHAR", "DECIMAL", "ENUM" ...
  std::optional<std::int64_t> Length;
  std::optional<std::int64_t> Precision;
  std::optional<std::int64_t> Scale;
  std::vector<std::string> Values;               // of an enumeration
  std::map<std::string, std::string> Overrides;  // provider name -> type text

  // Setters change this record and return it, so calls chain.
  ANSIType& WithLength(std::int64_t length);
  ANSIType& WithPrecision(std::int64_t precision);
  ANSIType& WithScale(std::int64_t scale);
  ANSIType& WithValues(std::vector<std::string> values);
  // Sets the entry for `provider`; a later call for the same name replaces it.
  ANSIType& WithProviderOverride(const std::string& provider, std::string typeText);

  // Checks the parameters CHAR/VARCHAR (length), DECIMAL/NUMERIC (precision,
  // scale) and ENUM (values) need; any other name passes. The first failing
  // rule gives the error.
  base::Error Validate() const;

  // The type name followed by its parameters: "VARCHAR(255)",
  // "DECIMAL(10,2)", "ENUM('a', 'it''s')". Parameters that do not belong to
  // the type are not shown. Does not validate.
  std::string String() const;

  friend bool operator==(const ANSIType&, const ANSIType&) = default;
};

// The target of a referencing constraint.
struct Reference {
  std::string Table;
  std::vector<std::string> Columns;
  std::string OnDelete;
  std::string OnUpdate;

  friend bool operator==(const Reference&, const Reference&) = default;
};

struct ANSIConstraint {
  ANSIConstraint() = default;
  explicit ANSIConstraint(std::string type) : Type(std::move(type)) {}

  std::string Type;  // the kind of constraint
  std::string Name;
  std::vector<std::string> Columns;
  std::string Expression;  // of a check constraint
  std::optional<types::Reference> Reference;

  ANSIConstraint& WithName(std::string name);
  ANSIConstraint& WithColumns(std::vector<std::string> columns);
  ANSIConstraint& WithExpression(std::string expression);
  // Replaces any earlier reference with one to `table` and `columns`, no actions.
  ANSIConstraint& WithReference(std::string table, std::vector<std::string> columns);
  // Set the action of the reference; without a reference nothing happens.
  ANSIConstraint& WithOnDelete(std::string action);
  ANSIConstraint& WithOnUpdate(std::string action);

  friend bool operator==(const ANSIConstraint&, const ANSIConstraint&) = default;
};

struct ANSIIndex {
  ANSIIndex() = default;
  ANSIIndex(std::string name, std::vector<std::string> columns)
      : Name(std::move(name)), Columns(std::move(columns)) {}

  std::string Name;
  std::vector<std::string> Columns;
  std::string Type;  // the index method
  bool Unique = false;
  std::string Partial;  // the condition of a partial index
  std::map<std::string, std::string> Options;

  ANSIIndex& WithType(std::string type);
  ANSIIndex& WithUnique(bool unique);
  ANSIIndex& WithPartial(std::string condition);
  ANSIIndex& WithOption(const std::string& key, std::string value);

  friend bool operator==(const ANSIIndex&, const ANSIIndex&) = default;
};

struct ANSIDefault {
  std::string Type;
  std::string Value;
  std::string Expression;

  friend bool operator==(const ANSIDefault&, const ANSIDefault&) = default;
};

// JSON forms: fields in declaration order under their snake_case keys,
// absent and empty optional members left out.
nlohmann::ordered_json ToJSON(const ANSIType& t);
nlohmann::ordered_json ToJSON(const Reference& r);
nlohmann::ordered_json ToJSON(const ANSIConstraint& c);
nlohmann::ordered_json ToJSON(const ANSIIndex& i);
nlohmann::ordered_json ToJSON(const ANSIDefault& d);

}  // namespace quodra::types
