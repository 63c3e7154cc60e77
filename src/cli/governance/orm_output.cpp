// The displays of the `orm` commands: text, table, JSON and YAML.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "base/strings.h"
#include "cli/governance/orm_results.h"
#include "datasource/orm/types_json.h"

namespace quodra::cli::governance {

// EmitYAML reads only each field's key and member, so the Always/OmitEmpty choice here leaves the
// YAML unchanged: YAML writes every listed field.
QUODRA_JSON_FIELDS(ORMSchemaInfo, Always("framework", &T::Framework), Always("name", &T::Name),
                   Always("model_count", &T::ModelCount), Always("entity_count", &T::EntityCount),
                   Always("last_modified", &T::LastModified), Always("path", &T::Path),
                   OmitEmpty("version", &T::Version));
QUODRA_JSON_FIELDS(ORMListSummary, Always("total_schemas", &T::TotalSchemas),
                   Always("by_framework", &T::ByFramework), Always("total_models", &T::TotalModels),
                   Always("total_entities", &T::TotalEntities));
QUODRA_JSON_FIELDS(ORMListData, Always("timestamp", &T::Timestamp), Always("schemas", &T::Schemas),
                   Always("summary", &T::Summary));
QUODRA_JSON_FIELDS(ORMInspectionResult, Always("project_path", &T::ProjectPath),
                   Always("discovered_orm", &T::DiscoveredORM), Always("total_models", &T::TotalModels),
                   Always("total_entities", &T::TotalEntities), OmitEmpty("issues", &T::Issues),
                   OmitEmpty("suggestions", &T::Suggestions), Always("summary", &T::Summary));
QUODRA_JSON_FIELDS(ORMComparisonResult, Always("orm_schemas", &T::ORMSchemas),
                   Always("database_tables", &T::DatabaseTables), Always("matches", &T::Matches),
                   Always("differences", &T::Differences), OmitEmpty("suggestions", &T::Suggestions),
                   Always("summary", &T::Summary));
QUODRA_JSON_FIELDS(ORMValidationResult, Always("valid", &T::Valid), Always("errors", &T::Errors),
                   Always("warnings", &T::Warnings), Always("suggestions", &T::Suggestions),
                   Always("summary", &T::Summary));

namespace {

// Repeats `ch` n times; with a multi-byte glyph such as "─", n is the width on screen, not the
// byte count.
std::string Rule(std::string_view ch, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += ch;
  return s;
}
void Line(std::ostream& out, std::string_view text) { out << text << '\n'; }

// An empty line, the title, a rule of `rule` ─ and "• item" per item;
// nothing when there is no item.
void ItemSection(std::ostream& out, std::string_view title, std::size_t rule, const std::vector<std::string>& items) {
  // An empty list prints nothing at all, title included, so sections without items vanish from the
  // text output.
  if (items.empty()) return;
  Line(out, "");
  Line(out, title);
  Line(out, Rule("─", rule));
  for (const auto& i : items) Line(out, "• " + i);
}

// ---- YAML: every field under its lower-cased name (the JSON key without
// underscores), unset lists as [] and maps as {}. ----

template <typename T>
void EmitYAML(YAML::Emitter& e, const T& v);

// Writes a dynamic base::Value. Doubles and bytes go out as their WriteJSON text, other scalars
// natively, and empty lists and maps in flow style so they print as [] and {}.
void EmitYAMLValue(YAML::Emitter& e, const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::Null: e << YAML::Null; break;
    case K::Bool: e << v.as_bool(); break;
    case K::Int: e << v.as_int(); break;
    case K::Uint: e << v.as_uint(); break;
    case K::Double: e << base::WriteJSON(v); break;
    case K::String: e << v.as_string(); break;
    case K::Bytes: e << base::WriteJSON(v); break;
    case K::List:
      if (v.as_list().empty()) e << YAML::Flow;
      e << YAML::BeginSeq;
      for (const auto& x : v.as_list()) EmitYAMLValue(e, x);
      e << YAML::EndSeq;
      break;
    case K::Map:
      if (v.as_map().empty()) e << YAML::Flow;
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.as_map()) {
        e << YAML::Key << k << YAML::Value;
        EmitYAMLValue(e, x);
      }
      e << YAML::EndMap;
      break;
  }
}

// Traits that pick the branch in EmitYAMLOne; IsMap matches only maps keyed by std::string.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void EmitYAMLOne(YAML::Emitter& e, const T& v) {
  // Dispatch by static type: strings, int64 and bool are emitted directly, and times as RFC 3339
  // with nanoseconds. Vectors and maps go element by element, and any other type becomes a nested
  // mapping through EmitYAML.
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>) {
    e << v;
  } else if constexpr (std::is_same_v<T, base::Time>) {
    e << base::FormatRFC3339Nano(v);
  } else if constexpr (std::is_same_v<T, base::Value>) {
    EmitYAMLValue(e, v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) e << YAML::Flow;  // [] on the key's line
    e << YAML::BeginSeq;
    for (const auto& x : v) EmitYAMLOne(e, x);
    e << YAML::EndSeq;
  } else if constexpr (IsMap<T>::value) {
    if (v.empty()) e << YAML::Flow;  // {} on the key's line
    e << YAML::BeginMap;
    for (const auto& [k, x] : v) {
      e << YAML::Key << k << YAML::Value;
      EmitYAMLOne(e, x);
    }
    e << YAML::EndMap;
  } else if constexpr (IsOptional<T>::value) {
    // An unset optional is written as its value type's default, so an absent list shows [] and an
    // absent string "", never null.
    EmitYAMLOne(e, v.value_or(typename T::value_type{}));
  } else {
    EmitYAML(e, v);
  }
}

template <typename T>
void EmitYAML(YAML::Emitter& e, const T& v) {
  e << YAML::BeginMap;
  // A fold over the field tuple, in its order; each key has its underscores stripped, so
  // "model_count" is written as "modelcount".
  std::apply(
      [&](const auto&... f) {
        ((e << YAML::Key << base::ReplaceAll(f.key, "_", "") << YAML::Value, EmitYAMLOne(e, v.*(f.member))),
         ...);
      },
      base::FieldsOf<T>());
  e << YAML::EndMap;
}

template <typename T>
base::Error WriteJSONRecord(std::ostream& out, const T& v) {
  // Indented by two, followed by a newline; the flush makes a write failure visible in the stream
  // state checked next.
  out << base::WriteJSON(base::EncodeJSON(v), 2) << '\n';
  out.flush();
  // A failed stream becomes this error; the empty Error returned below means success.
  if (!out) return base::Error::New("failed to marshal JSON: write failed");
  return {};
}

template <typename T>
base::Error WriteYAMLRecord(std::ostream& out, const T& v) {
  YAML::Emitter e;
  // Four-space indent and lower-case null. The emitter's state is checked before anything is
  // written, so a failed record leaves `out` untouched.
  e.SetIndent(4);
  e.SetNullFormat(YAML::LowerNull);
  EmitYAML(e, v);
  if (!e.good()) return base::Error::New("failed to marshal YAML: " + e.GetLastError());
  // Each YAML record ends with a blank line.
  out << e.c_str() << "\n\n";
  out.flush();
  if (!out) return base::Error::New("failed to marshal YAML: write failed");
  return {};
}

// Groups come out in sorted ORMType order. The pointers refer into `schemas` and stay valid only
// while that vector is alive and unchanged.
std::map<std::string, std::vector<const orm::Schema*>> GroupByType(const std::vector<orm::Schema>& schemas) {
  std::map<std::string, std::vector<const orm::Schema*>> groups;
  for (const auto& s : schemas) groups[s.ORMType].push_back(&s);
  return groups;
}

}  // namespace

// Case-insensitive, so "JSON" matches. "table" is accepted only when the command allows it; every
// other value, empty included, falls back to text.
OutputForm ParseOutputForm(const std::string& format, bool allow_table) {
  const std::string f = base::ToLowerASCII(format);
  if (f == "json") return OutputForm::kJSON;
  if (f == "yaml") return OutputForm::kYAML;
  if (allow_table && f == "table") return OutputForm::kTable;
  return OutputForm::kText;
}

std::vector<ORMSchemaInfo> convertSchemasToInfo(const Discovery& discovery, const std::vector<orm::Schema>& schemas,
                                                const std::string& project_path) {
  std::vector<ORMSchemaInfo> infos;
  for (const auto& s : schemas) {
    ORMSchemaInfo info;
    info.Framework = s.ORMType;
    // Example: ORMType "django" gives the name "django_schema".
    info.Name = base::ToLowerASCII(s.ORMType) + "_schema";
    info.ModelCount = static_cast<std::int64_t>(orm::CountOf(s.Models));
    info.EntityCount = static_cast<std::int64_t>(orm::CountOf(s.Entities));
    // The time is looked up in discovery.newest under the same ORM type; with no entry,
    // LastModified keeps its default.
    if (auto it = discovery.newest.find(s.ORMType); it != discovery.newest.end()) info.LastModified = it->second;
    info.Path = project_path;
    info.Version = s.Version;
    infos.push_back(std::move(info));
  }
  return infos;
}

ORMListData buildORMListData(const Discovery& discovery, const std::vector<orm::Schema>& schemas,
                             const std::string& project_path, const base::Time& now) {
  ORMListData data;
  data.Timestamp = now;
  // With no schemas, `Schemas` keeps its default instead of being built from an empty list.
  if (!schemas.empty()) data.Schemas = convertSchemasToInfo(discovery, schemas, project_path);
  data.Summary.TotalSchemas = static_cast<std::int64_t>(schemas.size());
  for (const auto& s : schemas) {
    // Counts schemas per ORM type; one Django schema and one TypeORM schema give {django: 1,
    // typeorm: 1}.
    data.Summary.ByFramework[s.ORMType]++;
    data.Summary.TotalModels += static_cast<std::int64_t>(orm::CountOf(s.Models));
    data.Summary.TotalEntities += static_cast<std::int64_t>(orm::CountOf(s.Entities));
  }
  return data;
}

void displayORMListAsText(std::ostream& out, const std::vector<orm::Schema>& schemas, bool explain) {
  Line(out, "📊 DISCOVERED ORM SCHEMAS");
  Line(out, Rule("═", 24));
  if (schemas.empty()) {
    Line(out, "No ORM schemas found in the project.");
    Line(out, "Try specifying a different project path or framework.");
    return;
  }
  // Frameworks print in sorted ORM type order, not in discovery order.
  const auto groups = GroupByType(schemas);
  std::int64_t models = 0, entities = 0;
  for (const auto& [type, members] : groups) {
    Line(out, "");
    Line(out, "🏗️ " + base::ToUpperASCII(type));
    // The underline is the type's length plus 4 glyphs, so "django" gets 10.
    Line(out, Rule("─", type.size() + 4));
    for (const auto* s : members) {
      Line(out, fmt::format("• Version: {}", s->Version));
      // Models and entities are summed while printing, so the totals below include only schemas
      // that have some.
      if (orm::CountOf(s->Models) > 0) {
        Line(out, fmt::format("• Models: {}", s->Models->size()));
        models += static_cast<std::int64_t>(s->Models->size());
        if (explain) {
          for (const auto& m : *s->Models)
            Line(out, fmt::format("  - {} ({}) - {} fields", m.Name, m.TableName, orm::CountOf(m.Fields)));
        }
      }
      if (orm::CountOf(s->Entities) > 0) {
        Line(out, fmt::format("• Entities: {}", s->Entities->size()));
        entities += static_cast<std::int64_t>(s->Entities->size());
        if (explain) {
          for (const auto& e : *s->Entities)
            Line(out, fmt::format("  - {} ({}) - {} columns", e.Name, e.TableName, orm::CountOf(e.Columns)));
        }
      }
      // Relationships are counted but never listed, even with `explain`.
      if (orm::CountOf(s->Relationships) > 0) Line(out, fmt::format("• Relationships: {}", s->Relationships->size()));
    }
  }
  Line(out, "");
  Line(out, "📈 SUMMARY");
  Line(out, Rule("═", 9));
  // Frameworks counts distinct ORM types, while Schemas counts every schema.
  Line(out, fmt::format("• Total Frameworks: {}", groups.size()));
  Line(out, fmt::format("• Total Schemas: {}", schemas.size()));
  // Zero totals are left out of the summary.
  if (models > 0) Line(out, fmt::format("• Total Models: {}", models));
  if (entities > 0) Line(out, fmt::format("• Total Entities: {}", entities));
}

void displayORMListAsTable(std::ostream& out, const std::vector<orm::Schema>& schemas) {
  Line(out, "📊 ORM SCHEMAS TABLE");
  Line(out, Rule("═", 19));
  if (schemas.empty()) {
    Line(out, "No ORM schemas found.");
    return;
  }
  // Fixed-width, left-aligned columns; a value longer than its width pushes the rest of the row to
  // the right.
  Line(out, fmt::format("{:<12} {:<10} {:<8} {:<10} {:<12}", "FRAMEWORK", "VERSION", "MODELS", "ENTITIES",
                        "RELATIONSHIPS"));
  Line(out, Rule("─", 60));
  for (const auto& s : schemas) {
    Line(out, fmt::format("{:<12} {:<10} {:<8} {:<10} {:<12}", s.ORMType, s.Version, orm::CountOf(s.Models),
                          orm::CountOf(s.Entities), orm::CountOf(s.Relationships)));
  }
  Line(out, "");
}

namespace {

void DisplayMeta(std::ostream& out, const orm::AnyMap& meta) {
  // An unset map and an empty map both print no section.
  if (!meta || meta->empty()) return;
  Line(out, "");
  Line(out, "⚙️ METADATA");
  Line(out, Rule("─", 10));
  for (const auto& [k, v] : *meta) {
    // String values print raw; any other value prints as its JSON text.
    Line(out, fmt::format("• {}: {}", k, v.is_string() ? v.as_string() : base::WriteJSON(v)));
  }
}

}  // namespace

void displayORMModelAsText(std::ostream& out, const orm::Model& model, bool show_fields) {
  Line(out, "📦 MODEL: " + model.Name);
  Line(out, Rule("═", 19));
  Line(out, "Table: " + model.TableName);
  // Fields are listed only with `show_fields`; indexes, constraints and metadata print regardless.
  if (show_fields && orm::CountOf(model.Fields) > 0) {
    Line(out, "");
    Line(out, fmt::format("🏷️ FIELDS ({})", model.Fields->size()));
    Line(out, Rule("─", 13));
    for (const auto& f : *model.Fields) {
      Line(out, fmt::format("• {:<20} {}{}", f.Name, f.Type, f.Nullable ? " (nullable)" : ""));
      // Shown only when the two names differ, as for a Django ForeignKey "author" stored in
      // "author_id".
      if (f.ColumnName != f.Name) Line(out, "  └─ Column: " + f.ColumnName);
      if (orm::CountOf(f.Constraints) > 0)
        Line(out, fmt::format("  └─ Constraints: {} defined", f.Constraints->size()));
    }
  }
  if (orm::CountOf(model.Indexes) > 0) {
    Line(out, "");
    Line(out, fmt::format("📊 INDEXES ({})", model.Indexes->size()));
    Line(out, Rule("─", 13));
    for (const auto& i : *model.Indexes) {
      Line(out, fmt::format("• {}{}", i.Name, i.Unique ? " (UNIQUE)" : ""));
      // An index without a column list prints an empty Columns line.
      Line(out, "  └─ Columns: " + base::Join(i.Columns.value_or(std::vector<std::string>{}), ", "));
    }
  }
  if (orm::CountOf(model.Constraints) > 0) {
    Line(out, "");
    Line(out, fmt::format("🔒 CONSTRAINTS ({})", model.Constraints->size()));
    Line(out, Rule("─", 17));
    for (const auto& c : *model.Constraints) {
      Line(out, fmt::format("• {} ({})", c.Name, c.Type));
      if (orm::CountOf(c.Columns) > 0) Line(out, "  └─ Columns: " + base::Join(*c.Columns, ", "));
    }
  }
  DisplayMeta(out, model.Meta);
}

void displayORMEntityAsText(std::ostream& out, const orm::Entity& entity, bool show_fields, bool show_relations) {
  Line(out, "🏢 ENTITY: " + entity.Name);
  Line(out, Rule("═", 19));
  Line(out, "Table: " + entity.TableName);
  if (show_fields && orm::CountOf(entity.Columns) > 0) {
    Line(out, "");
    Line(out, fmt::format("🏷️ COLUMNS ({})", entity.Columns->size()));
    Line(out, Rule("─", 14));
    for (const auto& c : *entity.Columns) {
      // Length is shown only when it is at least 1: varchar with length 255 prints "varchar(255)",
      // and a column without a length prints just its type.
      const std::string type = c.Length >= 1 ? fmt::format("{}({})", c.Type, c.Length) : c.Type;
      Line(out, fmt::format("• {:<20} {}{}", c.Name, type, c.Nullable ? " (nullable)" : ""));
      if (orm::CountOf(c.Decorators) > 0) Line(out, fmt::format("  └─ Decorators: {} defined", c.Decorators->size()));
    }
  }
  // Relationships need `show_relations` and columns need `show_fields`; decorators and metadata
  // always print.
  if (show_relations && orm::CountOf(entity.Relationships) > 0) {
    Line(out, "");
    Line(out, fmt::format("🔗 RELATIONSHIPS ({})", entity.Relationships->size()));
    Line(out, Rule("─", 20));
    for (const auto& r : *entity.Relationships) {
      Line(out, fmt::format("• {} → {} ({})", r.Property, r.Target, r.Type));
      if (!r.JoinColumn.empty()) Line(out, "  └─ Join Column: " + r.JoinColumn);
      if (!r.Cascade.empty()) Line(out, "  └─ Cascade: " + base::Join(r.Cascade, ", "));
    }
  }
  if (orm::CountOf(entity.Decorators) > 0) {
    Line(out, "");
    Line(out, fmt::format("🎨 DECORATORS ({})", entity.Decorators->size()));
    Line(out, Rule("─", 17));
    for (const auto& d : *entity.Decorators) {
      Line(out, "• @" + d.Name);
      if (d.Parameters && !d.Parameters->empty())
        Line(out, fmt::format("  └─ Parameters: {} defined", d.Parameters->size()));
    }
  }
  DisplayMeta(out, entity.Meta);
}

void displayInspectionAsText(std::ostream& out, const ORMInspectionResult& result) {
  Line(out, "🔎 ORM PROJECT INSPECTION");
  Line(out, Rule("═", 24));
  Line(out, "Project Path: " + result.ProjectPath);
  // With no frameworks, the hint is printed and the function returns, skipping statistics, issues
  // and suggestions.
  if (result.DiscoveredORM.empty()) {
    Line(out, "");
    Line(out, "⚠️ No ORM frameworks discovered in this project.");
    Line(out, "   Make sure you're in the correct directory and that");
    Line(out, "   your project contains ORM model definitions.");
    return;
  }
  Line(out, "");
  Line(out, "🏗️ DISCOVERED ORM FRAMEWORKS");
  Line(out, Rule("─", 29));
  for (const auto& f : result.DiscoveredORM) Line(out, "• " + f);
  Line(out, "");
  Line(out, "📊 STATISTICS");
  Line(out, Rule("─", 12));
  if (result.TotalModels > 0) Line(out, fmt::format("• Total Models: {}", result.TotalModels));
  if (result.TotalEntities > 0) Line(out, fmt::format("• Total Entities: {}", result.TotalEntities));
  // Reads Summary["frameworks"] only when it is a non-empty map; a count that is not an integer
  // prints as 0.
  if (auto it = result.Summary.find("frameworks");
      it != result.Summary.end() && it->second.is_map() && !it->second.as_map().empty()) {
    Line(out, "");
    Line(out, "📈 BY FRAMEWORK");
    Line(out, Rule("─", 14));
    for (const auto& [k, v] : it->second.as_map())
      Line(out, fmt::format("• {}: {} schemas", k, v.is_int() ? v.as_int() : 0));
  }
  ItemSection(out, "🚨 ISSUES FOUND", 14, result.Issues);
  ItemSection(out, "💡 SUGGESTIONS", 13, result.Suggestions);
}

void displayComparisonAsText(std::ostream& out, const ORMComparisonResult& result) {
  Line(out, "⚖️ ORM VS DATABASE COMPARISON");
  Line(out, Rule("═", 27));
  Line(out, fmt::format("ORM Schemas: {}", result.ORMSchemas));
  Line(out, fmt::format("Database Tables: {}", result.DatabaseTables));
  Line(out, fmt::format("Matches: {}", result.Matches));
  // sync_percentage may be a double or an int and prints with one decimal, so 87.5 gives "87.5%"
  // and 100 gives "100.0%"; a missing key or any other kind skips the line.
  if (auto it = result.Summary.find("sync_percentage"); it != result.Summary.end()) {
    const auto& v = it->second;
    if (v.is_double() || v.is_int())
      Line(out, fmt::format("Sync Status: {:.1f}%", v.is_double() ? v.as_double() : static_cast<double>(v.as_int())));
  }
  ItemSection(out, "🔍 DIFFERENCES FOUND", 19, result.Differences);
  ItemSection(out, "💡 RECOMMENDATIONS", 17, result.Suggestions);
}

void displayValidationAsText(std::ostream& out, const ORMValidationResult& result) {
  Line(out, "✅ ORM VALIDATION RESULTS");
  Line(out, Rule("═", 24));
  Line(out, result.Valid ? "🎉 Validation PASSED" : "❌ Validation FAILED");
  // Returns a pointer into result.Summary, or null, so each line below prints only when its key
  // exists with the expected kind.
  auto summary = [&](const char* key) -> const base::Value* {
    auto it = result.Summary.find(key);
    return it == result.Summary.end() ? nullptr : &it->second;
  };
  if (auto* v = summary("total_models"); v && v->is_int()) Line(out, fmt::format("Total Models Checked: {}", v->as_int()));
  if (auto* v = summary("total_entities"); v && v->is_int())
    Line(out, fmt::format("Total Entities Checked: {}", v->as_int()));
  if (auto* v = summary("validation_level"); v && v->is_string()) Line(out, "Validation Level: " + v->as_string());
  auto section = [&](const char* title, std::size_t rule, const std::vector<std::string>& items) {
    // The count goes into the title, as in "🚨 ERRORS (2)"; an empty list still prints nothing.
    ItemSection(out, fmt::format("{} ({})", title, items.size()), rule, items);
  };
  section("🚨 ERRORS", 12, result.Errors);
  section("⚠️ WARNINGS", 14, result.Warnings);
  section("💡 SUGGESTIONS", 17, result.Suggestions);
  // Only errors or warnings suppress the all-clear line; suggestions alone do not.
  if (result.Errors.empty() && result.Warnings.empty()) {
    Line(out, "");
    Line(out, "✨ No issues found! Your ORM models look great.");
  }
}

// One overload per result type, each delegating to the shared templates, so every command writes
// JSON and YAML the same way.
base::Error WriteORMJSON(std::ostream& out, const ORMListData& v) { return WriteJSONRecord(out, v); }
base::Error WriteORMJSON(std::ostream& out, const orm::Model& v) { return WriteJSONRecord(out, v); }
base::Error WriteORMJSON(std::ostream& out, const orm::Entity& v) { return WriteJSONRecord(out, v); }
base::Error WriteORMJSON(std::ostream& out, const ORMInspectionResult& v) { return WriteJSONRecord(out, v); }
base::Error WriteORMJSON(std::ostream& out, const ORMComparisonResult& v) { return WriteJSONRecord(out, v); }
base::Error WriteORMJSON(std::ostream& out, const ORMValidationResult& v) { return WriteJSONRecord(out, v); }
base::Error WriteORMYAML(std::ostream& out, const ORMListData& v) { return WriteYAMLRecord(out, v); }
base::Error WriteORMYAML(std::ostream& out, const orm::Model& v) { return WriteYAMLRecord(out, v); }
base::Error WriteORMYAML(std::ostream& out, const orm::Entity& v) { return WriteYAMLRecord(out, v); }
base::Error WriteORMYAML(std::ostream& out, const ORMInspectionResult& v) { return WriteYAMLRecord(out, v); }
base::Error WriteORMYAML(std::ostream& out, const ORMComparisonResult& v) { return WriteYAMLRecord(out, v); }
base::Error WriteORMYAML(std::ostream& out, const ORMValidationResult& v) { return WriteYAMLRecord(out, v); }

}  // namespace quodra::cli::governance
