// DatabaseState: a snapshot of database objects by name, used for the desired
// state (built from configuration) and the current state (introspected, or
// read back from the stored state). Plain values; their JSON form is in
// plan_json.h.
//
// Every object map is keyed by object name; a record's own Name normally
// equals its key, and the planners use the key. "Omitted" members are left
// out of the JSON when empty, zero or absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace quodra::plan {

using Strings = std::vector<std::string>;
using ValueMap = base::Value::Map;

struct ColumnState {
  std::string Name;
  std::string DataType;                   // the SQL type as written or reported
  std::optional<std::int64_t> Length;     // omitted
  std::optional<std::int64_t> Precision;  // omitted
  std::optional<std::int64_t> Scale;      // omitted
  bool Nullable = false;
  std::optional<std::string> DefaultValue;  // omitted when absent
  bool IsIdentity = false;
  bool IsPrimaryKey = false;
  bool IsUnique = false;
  std::string Comment;        // omitted
  std::int64_t Position = 0;  // 1-based declaration or ordinal position
  bool operator==(const ColumnState&) const = default;
};

struct ConstraintState {
  std::string Name;
  std::string Schema;
  std::string Table;
  std::string Type;  // such as "FOREIGN KEY"
  Strings Columns;
  std::string RefTable;         // omitted
  Strings RefColumns;           // omitted
  std::string ReferencedTable;  // omitted
  Strings ReferencedColumns;    // omitted
  std::string OnDelete;         // omitted
  std::string OnUpdate;         // omitted
  std::string UpdateAction;     // omitted
  std::string DeleteAction;     // omitted
  std::string CheckClause;      // omitted
  bool Deferrable = false;
  bool InitDeferred = false;
  bool Managed = false;
  bool operator==(const ConstraintState&) const = default;
};

struct IndexState {
  std::string Name;
  std::string Schema;
  std::string Table;
  Strings Columns;  // order matters; each entry is the user's own SQL
  bool Unique = false;
  std::string Type;   // omitted: the index method, such as "btree"
  std::string Where;  // omitted: the predicate of a partial index
  bool Managed = false;
  bool operator==(const IndexState&) const = default;
};

struct TableState {
  std::string Name;
  std::string Schema;
  std::map<std::string, ColumnState> Columns;
  std::map<std::string, ConstraintState> Constraints;
  std::map<std::string, IndexState> Indexes;
  std::string Comment;  // omitted
  bool Managed = false;
  bool operator==(const TableState&) const = default;
};

struct ViewState {
  std::string Name;
  std::string Schema;
  std::string Definition;  // the query
  std::string Comment;     // omitted
  bool Managed = false;
  bool operator==(const ViewState&) const = default;
};

struct MaterializedViewState {
  std::string Name;
  std::string Schema;
  std::string Definition;
  bool WithData = false;
  std::map<std::string, std::string> StorageParams;  // "storage_parameters", omitted
  std::string Tablespace;                            // omitted
  std::map<std::string, std::string> RefreshPolicy;  // omitted
  bool IsPopulated = false;
  std::string Comment;  // omitted
  bool Managed = false;
  bool operator==(const MaterializedViewState&) const = default;
};

struct ProcedureState {
  std::string Name;
  std::string Schema;
  std::string Definition;  // the full creating statement
  std::string Language;    // omitted
  std::string Comment;     // omitted
  bool Managed = false;
  bool operator==(const ProcedureState&) const = default;
};

struct FunctionState {
  std::string Name;
  std::string Schema;
  std::string Definition;
  std::string ReturnType;
  std::string Language;  // omitted
  std::string Comment;   // omitted
  bool Managed = false;
  bool operator==(const FunctionState&) const = default;
};

struct AggregateState {
  std::string Name;
  std::string Schema;
  std::string Definition;
  Strings InputTypes;
  std::string ReturnType;
  std::string StateFunc;
  std::string StateType;
  std::string FinalFunc;  // omitted
  std::string InitCond;   // omitted
  std::string Comment;    // omitted
  bool Managed = false;
  bool operator==(const AggregateState&) const = default;
};

struct TriggerState {
  std::string Name;
  std::string Schema;
  std::string Table;
  std::string Definition;
  Strings Events;
  std::string Timing;
  std::string Comment;  // omitted
  bool Managed = false;
  bool operator==(const TriggerState&) const = default;
};

struct DomainConstraintState {
  std::string Name;
  std::string CheckExpr;
  bool IsValid = false;
  bool operator==(const DomainConstraintState&) const = default;
};

struct DomainState {
  std::string BaseType;
  bool IsNotNull = false;
  std::optional<std::string> DefaultValue;         // omitted
  std::vector<DomainConstraintState> Constraints;  // omitted
  std::string Collation;                           // omitted
  bool operator==(const DomainState&) const = default;
};

struct EnumValueState {
  std::string Label;
  double SortKey = 0;
  std::int64_t Position = 0;
  bool operator==(const EnumValueState&) const = default;
};

struct EnumState {
  std::vector<EnumValueState> Values;
  bool operator==(const EnumState&) const = default;
};

struct CompositeAttributeState {
  std::string Name;
  std::string TypeName;
  std::int64_t Position = 0;
  bool IsNotNull = false;
  std::optional<std::string> DefaultValue;  // omitted
  std::string Collation;                    // omitted
  bool operator==(const CompositeAttributeState&) const = default;
};

struct CompositeState {
  std::vector<CompositeAttributeState> Attributes;
  bool operator==(const CompositeState&) const = default;
};

struct RangeState {
  std::string SubType;
  std::string SubTypeOpClass;                // omitted
  std::string Collation;                     // omitted
  std::optional<std::string> CanonicalFunc;  // omitted
  std::optional<std::string> SubTypeDiff;    // omitted
  bool operator==(const RangeState&) const = default;
};

struct TypeState {
  std::string Name;
  std::string Schema;
  std::string Kind;
  std::string Definition;
  std::string Comment;  // omitted
  std::string Owner;    // omitted
  ValueMap Options;     // omitted
  std::optional<DomainState> DomainInfo;
  std::optional<EnumState> EnumInfo;
  std::optional<CompositeState> CompositeInfo;
  std::optional<RangeState> RangeInfo;
  bool Managed = false;
  bool operator==(const TypeState&) const = default;
};

struct SequenceState {
  std::string Name;
  std::string Schema;
  std::string DataType;  // omitted
  std::int64_t Start = 0;
  std::int64_t Increment = 0;
  std::int64_t MinValue = 0;
  std::int64_t MaxValue = 0;
  std::int64_t Cache = 0;
  bool Cycle = false;
  std::int64_t LastValue = 0;  // omitted
  std::string Owner;           // omitted
  std::string OwnedBy;         // omitted
  std::string Comment;         // omitted
  bool Managed = false;
  bool operator==(const SequenceState&) const = default;
};

struct TablespaceState {
  std::string Name;
  std::string Owner;
  std::string Location;                           // omitted
  std::map<std::string, std::string> Options;     // omitted
  std::string Comment;                            // omitted
  std::optional<double> RandomPageCost;           // omitted
  std::optional<double> SeqPageCost;              // omitted
  std::string AccessMethod;                       // omitted
  std::map<std::string, std::string> Parameters;  // omitted
  bool Managed = false;
  bool operator==(const TablespaceState&) const = default;
};

struct ExtensionState {
  std::string Name;
  std::string Schema;
  bool Available = false;
  bool Installed = false;
  std::string DefaultVersion;    // omitted
  std::string InstalledVersion;  // omitted
  bool Relocatable = false;
  std::string Description;  // omitted
  Strings Dependencies;     // omitted
  bool Managed = false;
  bool operator==(const ExtensionState&) const = default;
};

struct OperatorState {
  std::string Name;
  std::string Schema;
  std::string Owner;      // omitted
  std::string LeftType;   // omitted
  std::string RightType;  // omitted
  std::string ResultType;
  std::string Function;
  std::optional<std::string> CommutatorOp;  // omitted
  std::optional<std::string> NegatorOp;     // omitted
  std::optional<std::string> RestrictFunc;  // omitted
  std::optional<std::string> JoinFunc;      // omitted
  bool CanHash = false;
  bool CanMerge = false;
  std::string Comment;  // omitted
  std::string Definition;
  bool Managed = false;
  bool operator==(const OperatorState&) const = default;
};

struct CollationState {
  std::string Name;
  std::string Schema;
  std::string Owner;      // omitted
  std::string Encoding;   // omitted
  std::string LcCollate;  // omitted
  std::string LcCtype;    // omitted
  std::string Provider;   // omitted
  bool Deterministic = false;
  std::string Comment;  // omitted
  std::string Definition;
  bool Managed = false;
  bool operator==(const CollationState&) const = default;
};

// The column's default expression; an empty text counts as no default.
inline std::optional<std::string> EffectiveDefault(const ColumnState& column) {
  if (column.DefaultValue && !column.DefaultValue->empty()) return column.DefaultValue;
  return std::nullopt;
}

// The planners compare tables, views, materialized views, indexes,
// procedures, functions and aggregates; the other maps are carried only.
struct DatabaseState {
  std::map<std::string, TableState> Tables;
  std::map<std::string, ViewState> Views;
  std::map<std::string, MaterializedViewState> MaterializedViews;
  std::map<std::string, IndexState> Indexes;
  std::map<std::string, ProcedureState> Procedures;
  std::map<std::string, FunctionState> Functions;
  std::map<std::string, AggregateState> Aggregates;
  std::map<std::string, TriggerState> Triggers;
  std::map<std::string, ConstraintState> Constraints;
  std::map<std::string, TypeState> Types;
  std::map<std::string, SequenceState> Sequences;
  std::map<std::string, TablespaceState> Tablespaces;
  std::map<std::string, ExtensionState> Extensions;
  std::map<std::string, OperatorState> Operators;
  std::map<std::string, CollationState> Collations;
  ValueMap Metadata;  // omitted
  bool operator==(const DatabaseState&) const = default;
};

// Checks a desired state before planning. Fails with the first problem met:
// "duplicate table name: %s", "duplicate view name: %s" or "duplicate index
// name: %s" when two records of one map carry the same Name; "view %s has no
// definition"; "index %s has no table"; "index %s has no columns". Without
// these checks a view would be planned as "CREATE VIEW v AS " and an index
// on an invented column list.
base::Error ValidateDatabaseState(const DatabaseState& state);

}  // namespace quodra::plan
