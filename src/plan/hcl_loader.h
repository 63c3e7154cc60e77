// HCLLoader: the desired database state of a project, read from its
// configuration files.
//
// Of each file it reads the `resource` and `create` blocks of the types
// "postgres_table", "postgres_view" and "postgres_index" and leaves
// provider, variable and output blocks unread. A block of any other type
// would make the object it declares look removed, so one meant for this
// planner fails the load with "unknown resource type "TYPE"" (and " (did
// you mean "T"?)" when a read type lies within an edit distance of two):
// its prefix before the first "_" is "postgres" or a provider block's type,
// or it lies that close to a read type. Governance types ("quodra_...") are
// left to their own planner; other providers' blocks are left out and named
// in one WARN record (once, however often the files are loaded). Attributes are
// evaluated as constants, or in the project's evaluation context when one
// is set (SetEvalContext); a reference the context cannot resolve (another
// resource, a data source) is an error naming the attribute and its
// position, so what is planned never depends on values known only after
// apply.
//
// Every piece of user SQL the planner pastes into a statement (a column's
// type and default, an index column entry that is not a plain name, an
// index predicate, a view definition) must read as one piece of one
// statement in the dialects of the project's provider blocks (all dialects
// when none is known), see CheckSqlFragment; otherwise the load fails with
// "invalid ATTRIBUTE of WHERE (read as DIALECT SQL): ...". A view
// definition's final ";" is dropped.
//
// What each block gives (every record is marked managed):
//   - "postgres_table": a table; its `schema` attribute; `column` blocks
//     (`type` required, a text; `nullable`, default true except for a
//     primary key; `default`, an SQL expression, where an empty text means
//     none; `primary_key`; `unique`), numbered in block order, at least
//     one; `index` blocks (`columns`, `unique`, `type` for the index
//     method, `where`), kept in the table and in the state's indexes;
//     `constraint` blocks (`type`, upper-cased; one without a text `type`
//     is passed over; any other attribute is taken and not read). A
//     `column` or `index` block takes no other attribute.
//   - "postgres_view": a view with its `schema` and `definition`.
//   - "postgres_index": an index with `schema`, `table`, `columns`,
//     `unique`, `type` and `where`.
// A block's `name` attribute (a non-empty text) replaces its second label,
// and a nested block's `name` attribute its label. Each object is
// declared once, across all files loaded together: two resource blocks of
// one type and label, two blocks naming one table, view or index (nested
// index blocks and "postgres_index" blocks share one set of names), or two
// `column` blocks of one name in a table fail the load, naming both places
// as FILE:LINE:COLUMN.
//
// The meta-arguments `depends_on`, `provider` and `lifecycle` are accepted
// and not evaluated. What the planner cannot honour is refused rather than
// ignored: `count`, `for_each`, `provisioner` and `connection` blocks,
// `prevent_destroy = true` and a non-empty `ignore_changes`.
//
// Completeness (a view's definition, an index's table and columns) is
// checked afterwards by ValidateDatabaseState.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "log/run_log.h"
#include "plan/database_state.h"
#include "plan/desired_state_loader.h"
#include "platform/hcl/eval_context.h"

namespace quodra::plan {

class HCLLoader final : public DesiredStateLoader {
 public:
  // The loader writes its WARN records to `logger`, which must outlive it.
  explicit HCLLoader(log::RunLogger& logger) : logger_(logger) {}

  // The desired state declared in the file at `path`. Errors:
  // "failed to parse HCL file: ..." (missing file, syntax errors);
  // "failed to parse configuration: ..." around "... is declared twice: ...",
  // "table "NAME" (...) has no columns: ...", "failed to decode HCL body:
  // ..." (a resource or create block without exactly two labels), "failed
  // to decode resource content: ..." (an attribute or block the block
  // does not take, or a refused meta-argument), "failed to evaluate
  // attribute NAME: ..." (a block attribute that does not evaluate or is of
  // the wrong kind), "failed to decode|evaluate ... of KIND block "LABEL" of
  // TYPE NAME: ..." (the same for a nested column, index or constraint
  // block, which fails the whole load rather than dropping the block).
  base::Result<DatabaseState> LoadFromFile(const std::string& path) override;

  // The tables, views and indexes of every ".hcl" and ".qd" file directly
  // in `path`, loaded in byte order of their names; an object declared in
  // two files fails the load as one declared twice in a file does. Errors:
  // "directory does not exist: PATH", "failed to read directory: ...",
  // "no HCL files found in directory: PATH", "failed to load file FILE:
  // ..." around the error of LoadFromFile.
  base::Result<DatabaseState> LoadDirectory(const std::string& path) override;

  log::RunLogger& logger() const { return logger_; }

  // Evaluates the attributes of the blocks read in `context` (which must
  // outlive the loads) rather than as constants; null goes back to
  // constants.
  void SetEvalContext(const platform::hcl::EvalContext* context) { context_ = context; }

 private:
  log::RunLogger& logger_;
  const platform::hcl::EvalContext* context_ = nullptr;
};

std::unique_ptr<HCLLoader> NewHCLLoader(log::RunLogger& logger);

}  // namespace quodra::plan
