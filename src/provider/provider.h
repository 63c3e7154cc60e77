// The provider contract: the interfaces through which the planner and the
// SQL engine talk to a database provider, whatever stands behind it, and the
// records describing objects found in a live database.
//
// Every operation that can fail returns an empty Error on success. A
// Provider, a Rows cursor or a DialectParser is used by one caller at a time
// unless an implementation says otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/value.h"

namespace quodra::provider {

// One destination of Rows::Scan: the variable that receives one column's
// value. Which source values a kind accepts is up to the Rows implementation.
using ScanDestination = std::variant<base::Value*, std::string*, std::int64_t*, double*, bool*>;

// A forward-only cursor over the rows of one query result. The expected use:
// Columns once, then Next before each Scan, then Err, then Close.
class Rows {
 public:
  virtual ~Rows() = default;

  // Ends the cursor; later Columns and Scan fail.
  virtual base::Error Close() = 0;
  // The result's column names in order.
  virtual base::Result<std::vector<std::string>> Columns() = 0;
  // An error met while producing the rows; empty when there was none.
  virtual base::Error Err() = 0;
  // Advances to the next row; false when there is none. The cursor starts
  // before the first row.
  virtual bool Next() = 0;
  // Copies the current row's values into `destinations`, one per column.
  virtual base::Error Scan(const std::vector<ScanDestination>& destinations) = 0;
};

// What a parsing operation of a DialectParser yields. On success `value`
// holds the parsed value and `next` the index of the first token not
// consumed; on failure `error` is set, `value` is null and `next` is the
// start position unchanged.
struct ParseResult {
  base::Value value;
  std::int64_t next = 0;
  base::Error error;

  bool ok() const { return error.ok(); }
};

// A parser of one dialect's data types, expressions and statements over a
// list of tokens. A token is a value of any kind; implementations look at a
// text token unchanged and at any other token in its default text form. The
// `context` argument of the Can* operations is accepted and not used.
class DialectParser {
 public:
  virtual ~DialectParser() = default;

  // Whether `token` names a data type the parser accepts.
  virtual bool CanParseDataType(const base::Value& token, const base::Value& context) = 0;
  // Whether an expression can start with `token`.
  virtual bool CanParseExpression(const base::Value& token, const base::Value& context) = 0;
  // Whether a statement can start with `token`.
  virtual bool CanParseStatement(const base::Value& token, const base::Value& context) = 0;

  // Each parses one construct of its kind beginning at tokens[start].
  virtual ParseResult ParseDataType(const std::vector<base::Value>& tokens, std::int64_t start) = 0;
  virtual ParseResult ParseExpression(const std::vector<base::Value>& tokens,
                                      std::int64_t start) = 0;
  virtual ParseResult ParseStatement(const std::vector<base::Value>& tokens,
                                     std::int64_t start) = 0;
};

class EnhancedProvider;

// The connection to one database. Expected order: Initialize (or Configure
// with a map), Ping, then any number of Exec, Query, Dialect and
// DialectParser calls, and Close last.
class Provider {
 public:
  virtual ~Provider() = default;

  // Ends the use of the provider and releases its connection.
  virtual base::Error Close() = 0;
  // Applies a name-to-value configuration.
  virtual base::Error Configure(const base::Context& ctx, const base::Value::Map& config) = 0;
  // The name of the provider's SQL dialect ("postgres", "mysql", "sqlite"
  // ...); "unknown" when the provider cannot tell.
  virtual std::string Dialect() = 0;
  // The parser for the provider's dialect. The tool's adapters always return
  // one (StubDialectParser when they have none of their own); a plug-in-side
  // implementation may return nullptr.
  virtual std::shared_ptr<::quodra::provider::DialectParser> DialectParser() = 0;
  // Runs a statement that returns no rows.
  virtual base::Error Exec(const base::Context& ctx, std::string_view sql) = 0;
  // Prepares the provider for use; `config` is a name-to-value map or any
  // other configuration value the caller has.
  virtual base::Error Initialize(const base::Context& ctx, const base::Value& config) = 0;
  // Checks that the database can be reached.
  virtual base::Error Ping(const base::Context& ctx) = 0;
  // Runs a statement and returns its rows; no rows on failure.
  virtual base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx,
                                                    std::string_view sql) = 0;
  // The introspection capability, when the provider offers it (it is then
  // the provider itself); none by default.
  virtual EnhancedProvider* Enhanced() { return nullptr; }
};

// A sink for progress messages. `keyvals` alternates keys (texts) and values
// of any kind.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Debug(std::string_view msg, const std::vector<base::Value>& keyvals = {}) = 0;
  virtual void Error(std::string_view msg, const std::vector<base::Value>& keyvals = {}) = 0;
  virtual void Info(std::string_view msg, const std::vector<base::Value>& keyvals = {}) = 0;
  virtual void Warn(std::string_view msg, const std::vector<base::Value>& keyvals = {}) = 0;
};

// The kind of a constraint as a provider names it. No fixed list of kinds:
// the text travels unchanged to the planner.
class ConstraintType {
 public:
  ConstraintType() = default;
  explicit ConstraintType(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  friend bool operator==(const ConstraintType&, const ConstraintType&) = default;

 private:
  std::string text_;
};

// Introspection records: what an introspecting provider reports about the
// objects of a live database.

struct ColumnInfo {
  std::string Name;
  std::string DataType;  // as the database spells it
  bool Nullable = false;
  std::string Default;  // empty when the column has no default
  bool IsIdentity = false;
  bool IsPrimaryKey = false;
  bool IsUnique = false;
  std::int64_t OrdinalPosition = 0;

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

struct ConstraintInfo {
  std::string Name;
  ConstraintType Type;
  std::string Table;
  std::vector<std::string> Columns;
  std::string ReferencedTable;
  std::vector<std::string> ReferencedColumns;
  std::string UpdateAction;
  std::string DeleteAction;

  friend bool operator==(const ConstraintInfo&, const ConstraintInfo&) = default;
};

struct TableInfo {
  std::string Name;
  std::string Schema;
  std::vector<ColumnInfo> Columns;
  std::vector<ConstraintInfo> Constraints;

  friend bool operator==(const TableInfo&, const TableInfo&) = default;
};

struct IndexInfo {
  std::string Name;
  std::string Table;
  std::vector<std::string> Columns;
  bool IsUnique = false;
  std::string Method;  // as the database names it

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

struct ViewInfo {
  std::string Name;
  std::string Schema;
  std::string Definition;  // the view's query

  friend bool operator==(const ViewInfo&, const ViewInfo&) = default;
};

struct FunctionInfo {
  std::string Name;
  std::string Schema;
  std::string Definition;  // the function body
  std::string ReturnType;
  std::string Language;

  friend bool operator==(const FunctionInfo&, const FunctionInfo&) = default;
};

struct ProcedureInfo {
  std::string Name;
  std::string Schema;
  std::string Definition;
  std::string Language;

  friend bool operator==(const ProcedureInfo&, const ProcedureInfo&) = default;
};

struct AggregateInfo {
  std::string Name;
  std::string Schema;
  std::vector<std::string> InputTypes;
  std::string ReturnType;
  std::string SFunc;  // state transition function
  std::string SType;  // state type
  std::optional<std::string> FinalFunc;
  std::optional<std::string> InitCond;

  friend bool operator==(const AggregateInfo&, const AggregateInfo&) = default;
};

// Rows with no database behind them: no columns, no rows, nothing to scan.
// Keeps its closed flag without a lock.
class StubRows : public Rows {
 public:
  // Succeeds, also when called again.
  base::Error Close() override;
  // An empty list before Close; "rows are closed" after it.
  base::Result<std::vector<std::string>> Columns() override;
  base::Error Err() override;
  bool Next() override;
  // Always "no rows to scan".
  base::Error Scan(const std::vector<ScanDestination>& destinations) override;

 private:
  bool closed = false;
};

// A parser that accepts nothing: the Can* operations answer false and the
// parsing operations fail with "dialect parser not implemented", the start
// position unchanged. Stateless; may be shared freely.
class StubDialectParser : public DialectParser {
 public:
  bool CanParseDataType(const base::Value& token, const base::Value& context) override;
  bool CanParseExpression(const base::Value& token, const base::Value& context) override;
  bool CanParseStatement(const base::Value& token, const base::Value& context) override;
  ParseResult ParseDataType(const std::vector<base::Value>& tokens, std::int64_t start) override;
  ParseResult ParseExpression(const std::vector<base::Value>& tokens, std::int64_t start) override;
  ParseResult ParseStatement(const std::vector<base::Value>& tokens, std::int64_t start) override;
};

// A failed parse: no value, the start position unchanged.
ParseResult ParseFailure(std::int64_t start, base::Error error);

// The introspection capability a provider may offer on top of the contract:
// the objects of the database, listed and described one by one.
class EnhancedProvider : public Provider {
 public:
  EnhancedProvider* Enhanced() final { return this; }

  virtual base::Result<AggregateInfo> IntrospectAggregate(const base::Context& ctx,
                                                          const std::string& name) = 0;
  virtual base::Result<FunctionInfo> IntrospectFunction(const base::Context& ctx,
                                                        const std::string& name) = 0;
  virtual base::Result<IndexInfo> IntrospectIndex(const base::Context& ctx,
                                                  const std::string& table,
                                                  const std::string& index) = 0;
  virtual base::Result<ProcedureInfo> IntrospectProcedure(const base::Context& ctx,
                                                          const std::string& name) = 0;
  virtual base::Result<TableInfo> IntrospectTable(const base::Context& ctx,
                                                  const std::string& name) = 0;
  virtual base::Result<ViewInfo> IntrospectView(const base::Context& ctx,
                                                const std::string& name) = 0;
  virtual base::Result<std::vector<std::string>> ListAggregates(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> ListFunctions(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> ListIndexes(const base::Context& ctx,
                                                             const std::string& table) = 0;
  virtual base::Result<std::vector<std::string>> ListProcedures(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> ListTables(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<std::string>> ListViews(const base::Context& ctx) = 0;
};

}  // namespace quodra::provider
