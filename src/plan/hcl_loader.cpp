#include "plan/hcl_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/cty/convert.h"
#include "platform/hcl/content.h"
#include "platform/hcl/eval.h"
#include "hcl/parse_cache.h"
#include "plan/ddl.h"
#include "plan/governance_types.h"
#include "platform/hcl/file_cache.h"
#include "sql/lexer.h"

namespace quodra::plan {

namespace cty = platform::cty;
namespace phcl = platform::hcl;
namespace fs = std::filesystem;
using base::Error;
using base::Result;
using sql::CheckSqlFragment;
using sql::SqlDialect;
using sql::SqlDialectName;
using sql::SqlFragment;

namespace {

enum class Kind { kTable, kView, kIndex };

bool IsGovernanceType(std::string_view type);

std::optional<Kind> KindOf(std::string_view type) {
  if (type == "postgres_table") return Kind::kTable;
  if (type == "postgres_view") return Kind::kView;
  if (type == "postgres_index") return Kind::kIndex;
  return std::nullopt;
}

// A `resource` or `create` block of a type the loader does not read.
struct UnreadBlock {
  std::string type;
  std::string name;
};

// "file:line:column" of the start of `range`.
std::string Where(const phcl::Range& range) {
  return fmt::format("{}:{}:{}", range.filename, range.start.line, range.start.column);
}

// Where one table, view or index is declared: by a resource block (whose
// address is "TYPE.LABEL") or by an index block nested in a table.
struct Declaration {
  Kind kind;
  std::string name;     // the database object's name
  std::string address;  // the resource address, empty for a nested index
  std::string text;     // what declares it, as the user reads it
  phcl::Range at;
};

// What one file declares, block by block in file order.
struct Configuration {
  std::vector<TableState> tables;
  std::vector<ViewState> views;
  std::vector<IndexState> indexes;
  std::vector<Declaration> declarations;  // of every table, view and index above
  std::vector<std::string> providerTypes;  // the first labels of its provider blocks
  std::vector<UnreadBlock> unread;         // governance blocks left out
};

// Meta-arguments taken and left alone: they concern ordering and provider
// choice, which the planner settles by itself.
bool IsIgnoredMetaArgument(std::string_view name) {
  return name == "depends_on" || name == "provider";
}

// Optional attributes only, no blocks.
phcl::BodySchema AttributeSchema(std::initializer_list<const char*> attributes) {
  phcl::BodySchema s;
  for (const char* name : attributes) s.attributes.push_back({name, false});
  return s;
}

phcl::BodySchema BlockSchema(std::initializer_list<const char*> attributes) {
  phcl::BodySchema s = AttributeSchema(attributes);
  for (const char* meta : {"depends_on", "provider", "count", "for_each"}) {
    s.attributes.push_back({meta, false});
  }
  s.blocks = {{"column", {"name"}},    {"index", {"name"}},       {"constraint", {"name"}},
              {"lifecycle", {}},       {"provisioner", {"type"}}, {"connection", {}}};
  return s;
}

const phcl::BodySchema& SchemaFor(Kind kind) {
  static const phcl::BodySchema kSchemas[] = {
      BlockSchema({"name", "schema", "table", "columns"}),
      BlockSchema({"name", "schema", "table", "columns", "definition"}),
      BlockSchema({"name", "schema", "table", "columns", "unique", "type", "where"}),
  };
  return kSchemas[static_cast<std::size_t>(kind)];
}

void Unsuitable(const phcl::Expression& expr, std::string_view why, phcl::Diagnostics& diags) {
  diags.AddError("Unsuitable value type", fmt::format("Unsuitable value: {}", why), expr.range);
}

// A flag: a bool, or a text HCL converts to one ("true", "false"). Null is
// absent.
std::optional<bool> Flag(const cty::Value& v, const phcl::Expression& expr,
                         phcl::Diagnostics& diags) {
  if (v.IsNull()) return std::nullopt;
  auto converted = cty::Convert(v, cty::Type::Bool());
  if (!converted.ok()) {
    Unsuitable(expr, converted.error().message(), diags);
    return std::nullopt;
  }
  return converted->AsBool();
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// One evaluated attribute, read as the kind the loader wants of it. A value
// of another kind adds an error to the diagnostics; null reads as absent.
class AttributeValue {
 public:
  AttributeValue(const phcl::ContentAttribute& attr, cty::Value value, phcl::Diagnostics& diags)
      : attr_(attr), value_(std::move(value)), diags_(diags) {}

  std::string_view name() const { return attr_.name; }
  const cty::Value& value() const { return value_; }
  const phcl::Range& range() const { return attr_.expr->range; }

  // A string, or a number as its text with at most ten significant digits.
  std::optional<std::string> Text() {
    if (value_.IsNull()) return std::nullopt;
    if (value_.type() == cty::Type::String()) return value_.AsString();
    if (value_.type() == cty::Type::Number() && value_.AsNumber().IsFinite()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.10g", value_.AsNumber().ToDouble());
      return std::string(buf);
    }
    return Fail("string required");
  }

  // A string and nothing else: SQL text such as a column's type.
  std::optional<std::string> String() {
    if (value_.IsNull()) return std::nullopt;
    if (value_.type() != cty::Type::String()) return Fail("string required");
    return value_.AsString();
  }

  std::optional<bool> Flag() { return quodra::plan::Flag(value_, *attr_.expr, diags_); }

  // A `name` that replaces a block's label: a non-empty string.
  std::optional<std::string> Name() {
    if (value_.IsNull() || value_.type() != cty::Type::String() || value_.AsString().empty()) {
      return Fail("non-empty string required");
    }
    return value_.AsString();
  }

  // A column default: an SQL expression given as a string, a number or a
  // bool. The empty string is absent.
  std::optional<std::string> Default() {
    if (value_.IsNull()) return std::nullopt;
    if (!value_.type().IsPrimitive()) return Fail("string, number or bool required");
    // Primitives always convert to a string.
    std::string text = cty::Convert(value_, cty::Type::String())->AsString();
    if (text.empty()) return std::nullopt;
    return text;
  }

  // Index columns: a list, tuple or set of strings, each the user's own SQL.
  std::optional<Strings> TextList() {
    if (value_.IsNull()) return std::nullopt;
    const cty::Type& t = value_.type();
    if (!t.IsList() && !t.IsTuple() && !t.IsSet()) return Fail("list of string required");
    Strings out;
    for (const cty::Value& e : value_.AsElements()) {
      if (e.IsNull() || e.type() != cty::Type::String()) {
        return Fail(fmt::format("element {}: string required", out.size()));
      }
      out.push_back(e.AsString());
    }
    return out;
  }

 private:
  std::nullopt_t Fail(std::string_view why) {
    Unsuitable(*attr_.expr, why, diags_);
    return std::nullopt;
  }

  const phcl::ContentAttribute& attr_;
  cty::Value value_;
  phcl::Diagnostics& diags_;
};

// ---- blocks ----

class BlockReader {
 public:
  BlockReader(std::string_view type, std::string_view name, const phcl::EvalContext* context)
      : type_(type), name_(name), context_(context) {}

  // The table declared by the block at `at`; each nested index's
  // declaration is added to `nested`.
  Result<TableState> Table(const phcl::BodyContent& content, const phcl::Range& at,
                           std::vector<Declaration>& nested) {
    TableState table;
    table.Name = name_;
    table.Managed = true;
    QUODRA_RETURN_IF_ERROR(ReadAttributes(content, [&](AttributeValue& a) {
      if (a.name() == "name") table.Name = a.Name().value_or("");
      if (a.name() == "schema") table.Schema = a.Text().value_or("");
    }));
    std::int64_t position = 0;
    std::map<std::string, phcl::Range, std::less<>> columnsAt;
    for (const auto& block : content.blocks) {
      if (block.type == "column") {
        ++position;
        QUODRA_ASSIGN_OR_RETURN(ColumnState column, Column(block, position));
        auto [first, added] = columnsAt.emplace(column.Name, block.defRange);
        if (!added) {
          return Error::Format("column \"{}\" of {} is declared twice: at {} and at {}",
                               column.Name, Address(), Where(first->second),
                               Where(block.defRange));
        }
        std::string key = column.Name;
        table.Columns.insert_or_assign(std::move(key), std::move(column));
      } else if (block.type == "index") {
        QUODRA_ASSIGN_OR_RETURN(IndexState index, NestedIndex(block));
        index.Table = table.Name;
        index.Schema = table.Schema;
        nested.push_back({Kind::kIndex, index.Name, "",
                          fmt::format("index block of {}", Address()), block.defRange});
        std::string key = index.Name;
        table.Indexes.insert_or_assign(std::move(key), std::move(index));
      } else if (block.type == "constraint") {
        QUODRA_ASSIGN_OR_RETURN(std::optional<ConstraintState> constraint, Constraint(block));
        if (!constraint) continue;
        constraint->Table = table.Name;
        constraint->Schema = table.Schema;
        std::string key = constraint->Name;
        table.Constraints.insert_or_assign(std::move(key), std::move(*constraint));
      }
    }
    // Planned as it stands, such a table fails when the plan is applied.
    if (table.Columns.empty()) {
      return Error::Format(
          "table \"{}\" ({} at {}) has no columns: declare each column in a column block{}",
          table.Name, Address(), Where(at),
          content.FindAttribute("columns") != nullptr
              ? " (the \"columns\" attribute does not declare columns)"
              : "");
    }
    return table;
  }

  std::string Address() const { return fmt::format("{}.{}", type_, name_); }

  Result<ViewState> View(const phcl::BodyContent& content) {
    ViewState view;
    view.Name = name_;
    view.Managed = true;
    QUODRA_RETURN_IF_ERROR(ReadAttributes(content, [&](AttributeValue& a) {
      if (a.name() == "name") view.Name = a.Name().value_or("");
      if (a.name() == "schema") view.Schema = a.Text().value_or("");
      if (a.name() == "definition") view.Definition = a.Text().value_or("");
    }));
    return view;
  }

  Result<IndexState> Index(const phcl::BodyContent& content) {
    IndexState index;
    index.Name = name_;
    index.Managed = true;
    QUODRA_RETURN_IF_ERROR(ReadAttributes(content, [&](AttributeValue& a) {
      if (a.name() == "name") index.Name = a.Name().value_or("");
      if (a.name() == "schema") index.Schema = a.Text().value_or("");
      if (a.name() == "table") index.Table = a.Text().value_or("");
      ReadIndexSetting(index, a);
    }));
    return index;
  }

 private:
  // Evaluates every attribute of the resource block but the meta-arguments,
  // handing each value to `read`; the first that fails ends the reading.
  template <typename Read>
  Error ReadAttributes(const phcl::BodyContent& content, Read read) {
    for (const auto& a : content.attributes) {
      if (IsIgnoredMetaArgument(a.name)) continue;
      phcl::Diagnostics diags;
      AttributeValue value(a, Evaluate(a, diags), diags);
      if (!diags.HasErrors()) read(value);
      if (diags.HasErrors()) {
        return Error::Format("failed to evaluate attribute {}: {}", a.name, diags.Text());
      }
    }
    return {};
  }

  // The attribute's value in the loader's context; a value not known
  // before apply is an error at the attribute's expression.
  cty::Value Evaluate(const phcl::ContentAttribute& a, phcl::Diagnostics& diags) const {
    cty::Value v = phcl::Evaluate(a.expr, context_, diags);
    if (!diags.HasErrors() && !v.IsWhollyKnown()) {
      diags.AddError("Value not known before apply",
                     fmt::format("The value of \"{}\" depends on something known only after "
                                 "apply.",
                                 a.name),
                     a.expr->range);
    }
    return v;
  }

  static void ReadIndexSetting(IndexState& index, AttributeValue& a) {
    if (a.name() == "columns") index.Columns = a.TextList().value_or(Strings{});
    if (a.name() == "unique") index.Unique = a.Flag().value_or(false);
    if (a.name() == "type") index.Type = a.Text().value_or("");
    if (a.name() == "where") index.Where = a.Text().value_or("");
  }

  std::string Describe(const phcl::ContentBlock& block) const {
    return fmt::format("{} block \"{}\" of {} {}", block.type, block.labels[0], type_, name_);
  }

  // Evaluates every attribute of a nested block, handing each to `read`.
  // Unlike a skipped block, a failure here fails the load: dropping a
  // column would plan its removal from the database.
  // `schema` lists the attributes the block takes; null takes any.
  template <typename Read>
  Error ReadNested(const phcl::ContentBlock& block, const phcl::BodySchema* schema, Read read) {
    phcl::Diagnostics diags;
    std::vector<phcl::ContentAttribute> attributes =
        schema != nullptr ? block.body.Content(*schema, diags).attributes
                          : block.body.JustAttributes(diags);
    if (diags.HasErrors()) {
      return Error::Format("failed to decode {}: {}", Describe(block), diags.Text());
    }
    for (const auto& a : attributes) {
      AttributeValue value(a, Evaluate(a, diags), diags);
      if (!diags.HasErrors()) read(value);
      if (diags.HasErrors()) {
        return Error::Format("failed to evaluate attribute {} of {}: {}", a.name, Describe(block),
                             diags.Text());
      }
    }
    return {};
  }

  Result<ColumnState> Column(const phcl::ContentBlock& block, std::int64_t position) {
    ColumnState column;
    column.Name = block.labels[0];
    column.Position = position;
    std::optional<bool> nullable;
    std::optional<phcl::Range> typeRange;
    static const phcl::BodySchema kColumn = AttributeSchema(
        {"name", "type", "nullable", "default", "primary_key", "unique"});
    QUODRA_RETURN_IF_ERROR(ReadNested(block, &kColumn, [&](AttributeValue& a) {
      if (a.name() == "name") column.Name = a.Name().value_or("");
      if (a.name() == "type") {
        typeRange = a.range();
        column.DataType = a.String().value_or("");
      }
      if (a.name() == "nullable") nullable = a.Flag();
      if (a.name() == "default") column.DefaultValue = a.Default();
      if (a.name() == "primary_key") column.IsPrimaryKey = a.Flag().value_or(false);
      if (a.name() == "unique") column.IsUnique = a.Flag().value_or(false);
    }));
    if (column.DataType.empty()) {
      phcl::Diagnostics diags;
      if (!typeRange) {
        diags.AddError("Missing required argument",
                       "The argument \"type\" is required, but no definition was found.",
                       block.body.MissingItemRange());
      } else {
        diags.AddError("Invalid column type", "The column type must not be empty.",
                       *typeRange);
      }
      return Error::Format("failed to decode {}: {}", Describe(block), diags.Text());
    }
    // A primary key is never null: say so unless told otherwise, so that the
    // column matches what the database reports.
    if (column.IsPrimaryKey && nullable.value_or(false)) {
      return Error::Format("failed to decode {}: a primary key column cannot be nullable",
                           Describe(block));
    }
    column.Nullable = nullable.value_or(!column.IsPrimaryKey);
    return column;
  }

  Result<IndexState> NestedIndex(const phcl::ContentBlock& block) {
    IndexState index;
    index.Name = block.labels[0];
    index.Managed = true;
    static const phcl::BodySchema kIndex =
        AttributeSchema({"name", "columns", "unique", "type", "where"});
    QUODRA_RETURN_IF_ERROR(ReadNested(block, &kIndex, [&](AttributeValue& a) {
      if (a.name() == "name") index.Name = a.Name().value_or("");
      ReadIndexSetting(index, a);
    }));
    return index;
  }

  // A constraint without a string type (or name) is passed over; of the
  // rest only the name and the type are kept.
  Result<std::optional<ConstraintState>> Constraint(const phcl::ContentBlock& block) {
    ConstraintState constraint;
    constraint.Name = block.labels[0];
    constraint.Managed = true;
    bool usable = true;
    // Constraints are not planned (the plan says so), so any attribute
    // is taken.
    QUODRA_RETURN_IF_ERROR(ReadNested(block, nullptr, [&](AttributeValue& a) {
      const cty::Value& v = a.value();
      const bool text = !v.IsNull() && v.type() == cty::Type::String();
      if (a.name() == "name") {
        usable = usable && text;
        if (text) constraint.Name = v.AsString();
      }
      if (a.name() == "type" && text) constraint.Type = Upper(v.AsString());
    }));
    if (!usable || constraint.Name.empty() || constraint.Type.empty()) return std::nullopt;
    return std::optional<ConstraintState>(std::move(constraint));
  }

  std::string_view type_;
  std::string_view name_;
  const phcl::EvalContext* context_;
};

// ---- meta-arguments ----

// Adds an error for each meta-argument the planner cannot honour. Ignoring
// `count = 0` or `prevent_destroy` would do what its author meant to prevent.
void RefuseMetaArguments(std::string_view type, const phcl::BodyContent& content,
                         phcl::Diagnostics& diags) {
  for (const auto& a : content.attributes) {
    if (a.name == "count" || a.name == "for_each") {
      diags.AddError("Unsupported meta-argument",
                     fmt::format("The \"{}\" meta-argument is not supported in {} blocks: each "
                                 "block declares exactly one database object.",
                                 a.name, type),
                     a.nameRange);
    }
  }
  for (const auto& b : content.blocks) {
    if (b.type == "provisioner" || b.type == "connection") {
      diags.AddError("Unsupported block type",
                     fmt::format("Blocks of type \"{}\" are not supported in {} blocks: changes "
                                 "are carried out by the planned SQL statements alone.",
                                 b.type, type),
                     b.typeRange);
      continue;
    }
    if (b.type != "lifecycle") continue;
    static const phcl::BodySchema kLifecycle{
        {{"create_before_destroy", false}, {"prevent_destroy", false}, {"ignore_changes", false}},
        {}};
    phcl::BodyContent lifecycle = b.body.Content(kLifecycle, diags);
    for (const auto& a : lifecycle.attributes) {
      bool refused = false;
      if (a.name == "prevent_destroy") {
        phcl::Diagnostics evalDiags;
        cty::Value v = phcl::Evaluate(a.expr, nullptr, evalDiags);
        if (evalDiags.HasErrors()) {
          diags.Append(std::move(evalDiags));
          continue;
        }
        refused = Flag(v, *a.expr, diags).value_or(false);
      } else if (a.name == "ignore_changes") {
        // Written as a list of attribute names or references, or `all`;
        // only an empty list (or null) leaves nothing to ignore.
        const auto* tuple = a.expr->If<phcl::TupleExpr>();
        if (tuple != nullptr) {
          refused = !tuple->items.empty();
        } else {
          phcl::Diagnostics evalDiags;
          cty::Value v = phcl::Evaluate(a.expr, nullptr, evalDiags);
          refused = evalDiags.HasErrors() ||
                    !(v.IsNull() || (v.IsKnown() && (v.type().IsList() || v.type().IsTuple() ||
                                                     v.type().IsSet()) &&
                                     v.LengthInt() == 0));
        }
      }
      if (refused) {
        diags.AddError("Unsupported lifecycle setting",
                       fmt::format("The planner cannot honour \"{}\" in {} blocks; remove it "
                                   "rather than rely on it.",
                                   a.name, type),
                       a.range);
      }
    }
  }
}

// ---- files ----

// The file parsed as HCL native syntax. Only the syntax is needed here, not
// the variables and functions the project parser sets up. Errors: "file
// does not exist: <path>", or the diagnostics' text (the caller says what
// failed).
Result<std::shared_ptr<const phcl::File>> ParseFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Error::Format("file does not exist: {}", path);
  phcl::ParsedFile parsed = quodra::hcl::ParseFileCached(path);
  if (parsed.diags.HasErrors()) return Error::New(parsed.diags.Text());
  return parsed.file;
}

Result<Configuration> ParseConfiguration(const std::shared_ptr<const phcl::File>& file,
                                         const phcl::EvalContext* context) {
  static const phcl::BodySchema kTop{
      {}, {{"resource", {"type", "name"}}, {"create", {"type", "name"}}}};
  phcl::Diagnostics diags;
  phcl::BodyContent top = phcl::BodyView(file).PartialContent(kTop, nullptr, diags);
  if (diags.HasErrors()) return Error::Format("failed to decode HCL body: {}", diags.Text());

  Configuration config;
  {
    // Provider blocks are read by the configuration loader; only their
    // types matter here. Their labels are not checked again.
    for (const phcl::Block& block : phcl::BodyView(file).syntax().blocks) {
      if (block.type == "provider" && !block.labels.empty()) {
        config.providerTypes.emplace_back(block.labels[0]);
      }
    }
  }
  for (const auto& block : top.blocks) {
    const std::string_view type = block.labels[0];
    const std::optional<Kind> kind = KindOf(type);
    if (!kind) {
      if (!IsGovernanceType(type)) {
        config.unread.push_back({std::string(type), std::string(block.labels[1])});
      }
      continue;
    }
    phcl::BodyContent content = block.body.Content(SchemaFor(*kind), diags);
    if (!diags.HasErrors()) RefuseMetaArguments(type, content, diags);
    if (diags.HasErrors()) {
      return Error::Format("failed to decode resource content: {}", diags.Text());
    }
    BlockReader reader(type, block.labels[1], context);
    Declaration declared{*kind, "", reader.Address(), reader.Address(), block.defRange};
    std::vector<Declaration> nested;
    switch (*kind) {
      case Kind::kTable: {
        QUODRA_ASSIGN_OR_RETURN(TableState table, reader.Table(content, block.defRange, nested));
        declared.name = table.Name;
        config.tables.push_back(std::move(table));
        break;
      }
      case Kind::kView: {
        QUODRA_ASSIGN_OR_RETURN(ViewState view, reader.View(content));
        declared.name = view.Name;
        config.views.push_back(std::move(view));
        break;
      }
      case Kind::kIndex: {
        QUODRA_ASSIGN_OR_RETURN(IndexState index, reader.Index(content));
        declared.name = index.Name;
        config.indexes.push_back(std::move(index));
        break;
      }
    }
    config.declarations.push_back(std::move(declared));
    for (Declaration& d : nested) config.declarations.push_back(std::move(d));
  }
  return config;
}

// Adds the objects of `config` to `state`, its views with the checked
// `definitions` (FragmentChecker::Check).
void ProcessResources(DatabaseState& state, const Configuration& config,
                      std::vector<std::string> definitions) {
  for (const TableState& table : config.tables) {
    for (const auto& [name, index] : table.Indexes) state.Indexes.insert_or_assign(name, index);
    state.Tables.insert_or_assign(table.Name, table);
  }
  for (std::size_t i = 0; i < config.views.size(); ++i) {
    const ViewState& view = config.views[i];
    state.Views.insert_or_assign(view.Name, view).first->second.Definition =
        std::move(definitions[i]);
  }
  for (const IndexState& index : config.indexes) state.Indexes.insert_or_assign(index.Name, index);
}

// ---- resource types ----

constexpr std::string_view kReadTypes[] = {"postgres_table", "postgres_view", "postgres_index"};

bool IsGovernanceType(std::string_view type) { return HasGovernancePrefix(type); }

// The optimal-string-alignment distance: insertions, deletions,
// substitutions and swaps of two neighbours each count one.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The read type within an edit distance of two of `type`, the nearest one.
std::optional<std::string_view> NearestReadType(std::string_view type) {
  std::optional<std::string_view> best;
  std::size_t bestDistance = 3;
  for (std::string_view known : kReadTypes) {
    const std::size_t distance = EditDistance(type, known);
    if (distance < bestDistance) {
      best = known;
      bestDistance = distance;
    }
  }
  return best;
}

// A block the loader leaves unread would make the object it declares look
// removed, and the plan would drop it. So a type that is meant for this
// planner (its prefix is "postgres" or a provider block's type) or is close
// to one it reads is an error; other providers' types are named in one WARN
// record and left out.
Error CheckUnreadTypes(const std::vector<const Configuration*>& configs, log::RunLogger* logger) {
  std::vector<std::string_view> providers;
  for (const Configuration* c : configs) {
    providers.insert(providers.end(), c->providerTypes.begin(), c->providerTypes.end());
  }
  std::vector<std::string> foreign;
  for (const Configuration* c : configs) {
    for (const UnreadBlock& block : c->unread) {
      const std::string_view prefix = std::string_view(block.type).substr(0, block.type.find('_'));
      const std::optional<std::string_view> near = NearestReadType(block.type);
      const bool ours = prefix == "postgres" ||
                        std::find(providers.begin(), providers.end(), prefix) != providers.end();
      if (ours || near) {
        std::string text = fmt::format("unknown resource type \"{}\"", block.type);
        if (near) text += fmt::format(" (did you mean \"{}\"?)", *near);
        return Error::New(std::move(text));
      }
      const std::string address = block.type + "." + block.name;
      if (std::find(foreign.begin(), foreign.end(), address) == foreign.end()) {
        foreign.push_back(address);
      }
    }
  }
  if (!foreign.empty() && logger != nullptr) {
    logger->Warn("Resources of other providers are not planned",
                 {{"resources", base::Value(base::Value::List(foreign.begin(), foreign.end()))}});
  }
  return {};
}

// ---- SQL fragments ----

// The dialects a project's SQL must be read in: those of its provider
// blocks, or every dialect when no provider block names a known one.
std::vector<SqlDialect> DialectsOf(const std::vector<const Configuration*>& configs) {
  bool postgres = false;
  bool sqlite = false;
  for (const Configuration* c : configs) {
    for (const std::string& type : c->providerTypes) {
      postgres = postgres || type == "postgres" || type == "postgresql";
      sqlite = sqlite || type == "sqlite";
    }
  }
  if (!postgres && !sqlite) postgres = sqlite = true;
  std::vector<SqlDialect> out;
  if (postgres) out.push_back(SqlDialect::kPostgres);
  if (sqlite) out.push_back(SqlDialect::kSQLite);
  return out;
}

// Checks that every piece of user SQL the planner pastes into a statement
// stays one piece of that statement; view definitions lose a final ";".
class FragmentChecker {
 public:
  explicit FragmentChecker(std::vector<SqlDialect> dialects) : dialects_(std::move(dialects)) {}

  // The definitions of the configuration's views as checked (in the order
  // of its views), once every piece of its SQL passed. The places named in
  // the errors are put together only when one is reported.
  Result<std::vector<std::string>> Check(const Configuration& config) const {
    for (const TableState& table : config.tables) {
      for (const auto& [key, column] : table.Columns) {
        const auto where = [&] {
          return fmt::format("column \"{}\" of postgres_table {}", column.Name, table.Name);
        };
        QUODRA_RETURN_IF_ERROR(Expression(column.DataType, "type", where));
        if (column.DefaultValue) {
          QUODRA_RETURN_IF_ERROR(Expression(*column.DefaultValue, "default", where));
        }
      }
      for (const auto& [key, index] : table.Indexes) {
        QUODRA_RETURN_IF_ERROR(Index(index, [&] {
          return fmt::format("index \"{}\" of postgres_table {}", index.Name, table.Name);
        }));
      }
    }
    std::vector<std::string> definitions;
    definitions.reserve(config.views.size());
    for (const ViewState& view : config.views) {
      std::string definition = view.Definition;
      // An empty one is reported as missing later.
      for (SqlDialect dialect : definition.empty() ? std::vector<SqlDialect>{} : dialects_) {
        auto checked = CheckSqlFragment(definition, SqlFragment::kQuery, dialect);
        if (!checked.ok()) {
          return Invalid("definition", "postgres_view " + view.Name, dialect, checked.error());
        }
        definition = std::move(checked).value();
      }
      definitions.push_back(std::move(definition));
    }
    for (const IndexState& index : config.indexes) {
      QUODRA_RETURN_IF_ERROR(Index(index, [&] { return "postgres_index " + index.Name; }));
    }
    return definitions;
  }

 private:
  template <typename Where>
  Error Index(const IndexState& index, const Where& where) const {
    // A plain name is written as a quoted identifier (ddl.h); anything else
    // is an expression of the user's own.
    for (const std::string& entry : index.Columns) {
      if (IsPlainName(entry)) continue;
      QUODRA_RETURN_IF_ERROR(Expression(entry, "columns entry", where));
    }
    if (!index.Where.empty()) QUODRA_RETURN_IF_ERROR(Expression(index.Where, "where", where));
    return {};
  }

  template <typename Where>
  Error Expression(const std::string& text, std::string_view attribute, const Where& where) const {
    for (SqlDialect dialect : dialects_) {
      auto checked = CheckSqlFragment(text, SqlFragment::kExpression, dialect);
      if (!checked.ok()) return Invalid(attribute, where(), dialect, checked.error());
    }
    return {};
  }

  static Error Invalid(std::string_view attribute, const std::string& where, SqlDialect dialect,
                       const Error& why) {
    return Error::Format("invalid {} of {} (read as {} SQL): {}", attribute, where,
                         SqlDialectName(dialect), why.message());
  }

  std::vector<SqlDialect> dialects_;
};

bool IsConfigurationFile(const std::string& name) {
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() &&
           std::string_view(name).substr(name.size() - suffix.size()) == suffix;
  };
  return endsWith(".hcl") || endsWith(".qd");
}

// The declarations of the file at `path`. One run loads the same file on
// several roads: the tree shared by the parse cache (same name, same bytes)
// gives back what was decoded from it.
Result<std::shared_ptr<const Configuration>> LoadConfiguration(const std::string& path,
                                                               const phcl::EvalContext* context) {
  auto file = ParseFile(path);
  if (!file.ok()) return Error::Wrap(file.error(), "failed to parse HCL file");
  // With an evaluation context the declarations depend on its values too,
  // and are decoded afresh.
  if (context != nullptr) {
    auto config = ParseConfiguration(*file, context);
    if (!config.ok()) return Error::Wrap(config.error(), "failed to parse configuration");
    return std::make_shared<const Configuration>(std::move(config).value());
  }
  static std::mutex mu;
  static auto* decoded = new std::map<
      std::string,
      std::pair<std::weak_ptr<const phcl::File>, std::shared_ptr<const Configuration>>>();
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = decoded->find(path);
    if (it != decoded->end() && it->second.first.lock() == *file) return it->second.second;
  }
  auto config = ParseConfiguration(*file, nullptr);
  if (!config.ok()) return Error::Wrap(config.error(), "failed to parse configuration");
  auto shared = std::make_shared<const Configuration>(std::move(config).value());
  std::lock_guard<std::mutex> lock(mu);
  (*decoded)[path] = {*file, shared};
  return shared;
}

// Whether the other providers' resources of `configs` were named already:
// the files of one run are loaded more than once, and the WARN record is
// written once.
bool FirstWarning(const std::vector<const Configuration*>& configs) {
  static std::mutex mu;
  static auto* warned = new std::set<const Configuration*>();
  std::lock_guard<std::mutex> lock(mu);
  bool first = false;
  for (const Configuration* c : configs) first = warned->insert(c).second || first;
  return first;
}

// Two declarations of one object would leave only the last one planned, so
// each is an error naming both places: two resource blocks of one address,
// or two declarations (resource or nested index blocks) giving one table,
// view or index the same name.
Error CheckDeclaredOnce(const std::vector<const Configuration*>& configs) {
  static constexpr std::string_view kKindNames[] = {"table", "view", "index"};
  std::map<std::string, const Declaration*, std::less<>> byAddress;
  std::map<std::pair<Kind, std::string>, const Declaration*> byName;
  for (const Configuration* c : configs) {
    for (const Declaration& d : c->declarations) {
      if (!d.address.empty()) {
        auto [first, added] = byAddress.emplace(d.address, &d);
        if (!added) {
          return Error::Format("resource {} is declared twice: at {} and at {}", d.address,
                               Where(first->second->at), Where(d.at));
        }
      }
      auto [first, added] = byName.emplace(std::pair(d.kind, d.name), &d);
      if (!added) {
        return Error::Format("{} \"{}\" is declared twice: by {} at {} and by {} at {}",
                             kKindNames[static_cast<std::size_t>(d.kind)], d.name,
                             first->second->text, Where(first->second->at), d.text, Where(d.at));
      }
    }
  }
  return {};
}

// The state `configs` declare.
Result<DatabaseState> Assemble(const std::vector<std::shared_ptr<const Configuration>>& shared,
                               log::RunLogger& logger) {
  std::vector<const Configuration*> configs;
  for (const auto& c : shared) configs.push_back(c.get());
  QUODRA_RETURN_IF_ERROR(CheckUnreadTypes(configs, FirstWarning(configs) ? &logger : nullptr));
  QUODRA_RETURN_IF_ERROR(CheckDeclaredOnce(configs));
  const FragmentChecker checker(DialectsOf(configs));
  DatabaseState state;
  for (const Configuration* c : configs) {
    QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> definitions, checker.Check(*c));
    ProcessResources(state, *c, std::move(definitions));
  }
  return state;
}

}  // namespace

Result<DatabaseState> HCLLoader::LoadFromFile(const std::string& path) {
  QUODRA_ASSIGN_OR_RETURN(auto config, LoadConfiguration(path, context_));
  auto state = Assemble({config}, logger_);
  if (!state.ok()) return Error::Wrap(state.error(), "failed to parse configuration");
  return state;
}

Result<DatabaseState> HCLLoader::LoadDirectory(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return Error::Format("directory does not exist: {}", path);

  std::vector<std::string> names;
  fs::directory_iterator it(path, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    std::string name = it->path().filename().string();
    if (IsConfigurationFile(name)) names.push_back(std::move(name));
  }
  if (ec) {
    return Error::Wrap(Error::Format("open {}: {}", path, ec.message()),
                       "failed to read directory");
  }
  if (names.empty()) return Error::Format("no HCL files found in directory: {}", path);
  std::sort(names.begin(), names.end());

  std::vector<std::shared_ptr<const Configuration>> configs;
  for (const std::string& name : names) {
    const std::string file = (fs::path(path) / name).string();
    auto loaded = LoadConfiguration(file, context_);
    if (!loaded.ok()) return Error::Wrapf(loaded.error(), "failed to load file {}", file);
    configs.push_back(std::move(loaded).value());
  }
  // Only tables, views and indexes of each file are merged (Assemble's
  // state holds nothing else).
  auto state = Assemble(configs, logger_);
  if (!state.ok()) return Error::Wrap(state.error(), "failed to parse configuration");
  return state;
}

std::unique_ptr<HCLLoader> NewHCLLoader(log::RunLogger& logger) {
  return std::make_unique<HCLLoader>(logger);
}

}  // namespace quodra::plan
