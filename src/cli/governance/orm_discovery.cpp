/*
 * Finds Django models files and TypeORM entity files by walking the project tree in sorted order,
 * skipping tool and dependency directories. Each file is then read line by line, using indentation
 * or brace counting. discoverORMSchemas runs the Django pass before the TypeORM pass, and both
 * append into one shared Discovery: models or entities go into a schema, alongside the ORMTable
 * list, foreign keys, parser problems, unkeyed entity names and the newest modification time per
 * ORM type. A pass yields a schema only when at least one file gave a model or entity. Unreadable
 * files and directories are skipped silently.
 */
#include "cli/governance/orm_discovery.h"

#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/strings.h"

namespace quodra::cli::governance {

namespace {

// The size check keeps the start of substr from going below zero when `suffix` is longer than `s`.
bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// First capture group of the leftmost match, or "".
std::string FirstGroup(const RE2& re, const std::string& line) {
  std::string group;
  if (!RE2::PartialMatch(line, re, &group)) return {};
  return group;
}

// Directories below the start path that belong to tools or installed
// libraries, not to the project: dot-names, dependency folders and virtual
// environments (marked by their pyvenv.cfg).
bool SkippedDirectory(const std::string& path, const std::string& name) {
  // Matched on the entry's own name only, so a folder named "vendor" or "node_modules" is skipped
  // at any depth, and every dot-name folder is skipped too.
  if (HasPrefix(name, ".") || name == "node_modules" || name == "vendor" || name == "site-packages") return true;
  struct stat st {};
  // lstat on the marker file: any directory that holds a pyvenv.cfg is treated as a virtual
  // environment and is not entered.
  return ::lstat((path + "/pyvenv.cfg").c_str(), &st) == 0;
}

// Depth-first walk in byte-wise name order, calling `visit` for every entry
// that is not a directory. The start path is followed when it is a symbolic
// link; links below it are visited as entries and never entered.
void WalkFiles(const std::string& root, const std::function<void(const std::string&)>& visit) {
  // A recursive lambda kept in a std::function so it can call itself. Each directory's names are
  // read fully and the handle is closed before recursing, so at most one directory handle is open
  // at a time.
  std::function<void(const std::string&)> walk_dir = [&](const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    // A directory that cannot be opened is skipped with no error.
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    // std::sort on std::string is byte-wise, so "B.py" comes before "a.py"; this fixes the order
    // in which callers receive files.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = dir + "/" + name;
      struct stat st {};
      // lstat, not stat: a symbolic link to a directory is not S_ISDIR here, so it goes to `visit`
      // instead of being entered, and link cycles cannot recurse.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!SkippedDirectory(path, name)) walk_dir(path);
      } else {
        visit(path);
      }
    }
  };
  struct stat st {};
  // The start path uses stat, so a link given as the project path is followed; a missing path
  // yields no visits.
  if (::stat(root.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    walk_dir(root);
  } else {
    // A plain file given as the start path is visited on its own.
    visit(root);
  }
}

std::string Trimmed(std::string_view line) { return std::string(base::TrimSpace(line)); }

// Counts leading spaces and tabs alike, one each; only the comparison with the class line's count
// matters to the caller.
std::size_t Indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

std::optional<base::Time> ModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Built from the seconds and nanoseconds of st_mtim; a file that cannot be stat'ed gives no time
  // and is left out of `newest`.
  return base::Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)).Local();
}

void NoteNewest(Discovery& out, const std::string& orm_type, const std::string& path) {
  auto t = ModificationTime(path);
  if (!t) return;
  auto it = out.newest.find(orm_type);
  // Keeps the later of the stored time and the new time, so `newest` ends as the maximum over
  // every contributing file of that ORM type.
  if (it == out.newest.end() || it->second < *t) out.newest[orm_type] = *t;
}

// The app label of a models file: the name of the directory holding it,
// empty for a file at the top of the project (or the project path itself).
std::string AppLabel(const std::string& project_path, const std::string& file) {
  // Example: project "/p" with file "/p/shop/models.py" gives dir "/p/shop" and so "shop";
  // "/p/models.py" gives dir "/p", which equals the project path, so ""; a dir with no slash is
  // returned whole.
  const auto slash = file.rfind('/');
  if (slash == std::string::npos || file == project_path) return {};
  const std::string dir = file.substr(0, slash);
  if (dir == project_path) return {};
  const auto name_start = dir.rfind('/');
  return name_start == std::string::npos ? dir : dir.substr(name_start + 1);
}

std::optional<orm::Schema> tryDjangoDiscovery(const std::string& project_path, Discovery& out) {
  const auto files = findDjangoModelFiles(project_path);
  if (files.empty()) return std::nullopt;
  orm::Schema schema;
  schema.ORMType = "django";
  schema.Version = "4.2";
  schema.Language = "Python";
  schema.Framework = "Django";
  schema.Models.emplace();
  for (const auto& file : files) {
    auto parsed = parseDjangoModelsFile(file, AppLabel(project_path, file));
    // Files that fail to read or hold no model class add nothing, not even to `newest`; foreign
    // keys and tables come in only with their models.
    if (!parsed.ok() || parsed->models.empty()) continue;
    for (auto& m : parsed->models) schema.Models->push_back(std::move(m));
    for (auto& f : parsed->foreign_keys) out.foreign_keys.push_back(std::move(f));
    for (auto& t : parsed->tables) out.tables.push_back(std::move(t));
    NoteNewest(out, "django", file);
  }
  if (schema.Models->empty()) return std::nullopt;
  return schema;
}

std::optional<orm::Schema> tryTypeORMDiscovery(const std::string& project_path, Discovery& out) {
  const auto files = findTypeORMEntityFiles(project_path);
  if (files.empty()) return std::nullopt;
  orm::Schema schema;
  schema.ORMType = "typeorm";
  schema.Version = "0.3";
  schema.Language = "TypeScript";
  schema.Framework = "TypeORM";
  schema.Entities.emplace();
  for (const auto& file : files) {
    auto parsed = parseTypeORMEntityFile(file);
    if (!parsed.ok()) continue;
    // Problems and unkeyed names are kept even from files that end up adding no entity, so faults
    // in such a file still surface.
    for (auto& p : parsed->problems) out.problems.push_back(std::move(p));
    for (auto& u : parsed->unkeyed) out.unkeyed_entities.push_back(std::move(u));
    if (parsed->entities.empty()) continue;
    for (auto& e : parsed->entities) {
      // The table is derived before the entity is moved into the schema, because typeORMTableOf
      // reads its name and columns.
      out.tables.push_back(typeORMTableOf(e));
      schema.Entities->push_back(std::move(e));
    }
    NoteNewest(out, "typeorm", file);
  }
  if (schema.Entities->empty()) return std::nullopt;
  return schema;
}

// The number of '(' less ')' in `s`.
int ParenBalance(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '(' ? 1 : c == ')' ? -1 : 0;
  return n;
}
// Counts braces anywhere in the text, including inside quotes and comments.
int BraceBalance(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '{' ? 1 : c == '}' ? -1 : 0;
  return n;
}

bool SkippedTypeScriptLine(const std::string& trimmed) { return trimmed.empty() || HasPrefix(trimmed, "//"); }

}  // namespace

std::string extractClassName(const std::string& line) {
  // Each extractor's regex is compiled once on first use, and each extractor returns "" when its
  // pattern is absent.
  static const RE2 re(R"(class\s+(\w+))");
  return FirstGroup(re, line);
}
std::string extractTableName(const std::string& line) {
  // Example: "db_table = 'shop_orders'" gives "shop_orders"; the name may contain neither quote
  // character.
  static const RE2 re(R"(db_table\s*=\s*['"]([^'"]+)['"])");
  return FirstGroup(re, line);
}
std::string extractEntityTableName(const std::string& line) {
  // Only a quoted first argument counts: "@Entity('users')" gives "users", while "@Entity()" and
  // "@Entity({ name: 'users' })" both give "".
  static const RE2 re(R"(@Entity\(['"]([^'"]+)['"])");
  return FirstGroup(re, line);
}
std::string extractTypeScriptClassName(const std::string& line) {
  static const RE2 re(R"(export class\s+(\w+))");
  return FirstGroup(re, line);
}

Discovery discoverORMSchemas(const base::Context&, const std::string& project_path, const std::string& framework) {
  Discovery out;
  // An unknown framework name skips both blocks and returns an empty Discovery, not an error.
  if (framework.empty() || framework == "django") {
    if (auto s = tryDjangoDiscovery(project_path, out)) out.schemas.push_back(std::move(*s));
  }
  if (framework.empty() || framework == "typeorm") {
    if (auto s = tryTypeORMDiscovery(project_path, out)) out.schemas.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> findDjangoModelFiles(const std::string& project_path) {
  std::vector<std::string> files;
  WalkFiles(project_path, [&](const std::string& path) {
    // Any path ending in "models.py" matches, "user_models.py" included; only files are visited,
    // so a models/ package directory itself never matches.
    if (HasSuffix(path, "models.py")) files.push_back(path);
  });
  return files;
}

std::vector<std::string> findTypeORMEntityFiles(const std::string& project_path) {
  std::vector<std::string> files;
  WalkFiles(project_path, [&](const std::string& path) {
    // The "entities" test looks at the whole path, project path included, so every .ts file under
    // a directory whose path contains that text is selected.
    if (HasSuffix(path, ".entity.ts") || (HasSuffix(path, ".ts") && Contains(path, "entities"))) {
      files.push_back(path);
    }
  });
  return files;
}

orm::Field parseFieldDefinition(const std::string& line) {
  orm::Field field;
  // Splits on the first '='. The name comes before it, and the type is sought only up to the next
  // '=', so a keyword argument such as default='TextField' is not taken for the field type.
  const auto eq = line.find('=');
  if (eq == std::string::npos) return field;
  const std::string rest = line.substr(eq + 1);
  const std::string second = Trimmed(rest.substr(0, rest.find('=')));
  field.Name = Trimmed(line.substr(0, eq));
  // Tested in this order by substring, and the first hit wins. "BigAutoField" becomes AutoField,
  // "PositiveIntegerField" becomes IntegerField, and an unlisted type such as ManyToManyField or
  // URLField stays "Unknown".
  static constexpr std::string_view kTypes[] = {"CharField",     "EmailField",   "TextField",
                                                "IntegerField",  "DecimalField", "DateTimeField",
                                                "BooleanField",  "ForeignKey",   "AutoField"};
  field.Type = "Unknown";
  for (auto t : kTypes) {
    if (Contains(second, t)) {
      field.Type = std::string(t);
      break;
    }
  }
  // Searched across the whole right-hand side, so blank=True alone also marks the field nullable.
  field.Nullable = Contains(rest, "null=True") || Contains(rest, "blank=True");
  // Django stores a foreign key in the column <name>_id.
  field.ColumnName = field.Type == "ForeignKey" ? field.Name + "_id" : field.Name;
  return field;
}

base::Result<ParsedModels> parseDjangoModelsFile(const std::string& path, const std::string& app_label) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  ParsedModels out;
  std::optional<orm::Model> current;
  bool in_class = false;
  std::size_t class_indent = 0;
  // The columns Django creates for the current model: an implicit "id"
  // unless a field is the primary key, and none for a many-to-many field
  // (it gets a table of its own).
  std::vector<std::string> columns;
  bool keyed = false;
  // Flushes the open model: it prepends "id" when no field was a primary key, records the table
  // and model, then resets per-model state. It runs on each new model class and once at end of
  // file, so the last model is kept.
  auto finish = [&]() {
    if (!current) return;
    if (!keyed) columns.insert(columns.begin(), "id");
    out.tables.push_back({current->TableName, current->Name, "django", std::move(columns)});
    out.models.push_back(std::move(*current));
    current.reset();
    columns.clear();
    keyed = false;
  };
  for (const auto& raw : base::Split(*text, "\n")) {
    const std::string line = Trimmed(raw);
    // Blank and # comment lines neither end nor extend a class body.
    if (line.empty() || HasPrefix(line, "#")) continue;
    const std::size_t indent = Indentation(raw);
    // Only a line naming models.Model starts a model. "class Meta:" and other nested classes fall
    // through as body lines, which lets a db_table inside Meta apply to the enclosing model.
    if (HasPrefix(line, "class ") && Contains(line, "models.Model")) {
      finish();
      current.emplace();
      current->Name = extractClassName(line);
      const std::string lower = base::ToLowerASCII(current->Name);
      // Example: app "shop" and class "OrderItem" give "shop_orderitem"; with no app label the
      // result is just "orderitem".
      current->TableName = app_label.empty() ? lower : app_label + "_" + lower;
      current->Fields.emplace();
      current->Indexes.emplace();
      in_class = true;
      class_indent = indent;
      continue;
    }
    if (!in_class) continue;
    // The first line indented no deeper than the class line ends the body, and later lines are
    // ignored until the next model class. The model itself stays open until finish() runs.
    if (indent <= class_indent) {
      in_class = false;
      continue;
    }
    if (Contains(line, "models.") && (Contains(line, "Field") || Contains(line, "ForeignKey"))) {
      auto field = parseFieldDefinition(line);
      if (field.Type == "ForeignKey") {
        static const RE2 target_re(R"(ForeignKey\(\s*['"]?([\w.]+))");
        std::string target = FirstGroup(target_re, line);
        // Keeps the text after the last '.', so 'auth.User' gives "User". With no dot, rfind
        // returns npos and npos + 1 wraps to 0, keeping the whole name.
        target = target.substr(target.rfind('.') + 1);
        if (target == "self") target = current->Name;
        out.foreign_keys.push_back({current->Name, field.Name, target});
      }
      if (!field.Name.empty()) {
        if (!Contains(line, "ManyToManyField")) columns.push_back(field.ColumnName);
        keyed = keyed || Contains(line, "primary_key=True");
        current->Fields->push_back(std::move(field));
      }
    }
    if (Contains(line, "db_table")) {
      // Overrides the derived name wherever the line sits in the body; the table is recorded only
      // in finish(), so the last db_table seen wins.
      if (auto table = extractTableName(line); !table.empty()) current->TableName = table;
    }
  }
  finish();
  return out;
}

orm::Column parseTypeORMColumn(const std::string& decorator, const std::string& property) {
  orm::Column column;
  // Splits at the first ':'. "email: string;" gives Name "email" and Type "string"; "bio?: string
  // | null;" keeps "bio?" as the name, and typeORMTableOf strips the '?'.
  const auto colon = property.find(':');
  if (colon == std::string::npos) return column;
  column.Name = Trimmed(property.substr(0, colon));
  std::string type = property.substr(colon + 1);
  type = type.substr(0, type.find(':'));
  column.Type = Trimmed(type.substr(0, type.find(';')));
  // An explicit type option replaces the TypeScript type; the text must match exactly, with one
  // space after the colon and single quotes.
  static constexpr std::pair<std::string_view, std::string_view> kOverrides[] = {
      {"type: 'varchar'", "varchar"}, {"type: 'int'", "int"},          {"type: 'decimal'", "decimal"},
      {"type: 'timestamp'", "timestamp"}, {"type: 'boolean'", "boolean"}};
  for (const auto& [text, name] : kOverrides) {
    if (Contains(decorator, text)) {
      column.Type = std::string(name);
      break;
    }
  }
  column.Nullable = Contains(decorator, "nullable: true");
  static const RE2 length_re(R"(length:\s*(\d+))");
  std::int64_t length = 0;
  // Example: "@Column({ type: 'varchar', length: 255 })" gives Type "varchar" and Length 255.
  // Length is assigned only when the option is present.
  if (RE2::PartialMatch(decorator, length_re, &length)) column.Length = length;
  return column;
}

ORMTable typeORMTableOf(const orm::Entity& entity) {
  ORMTable table{entity.TableName, entity.Name, "typeorm", {}};
  // An explicit @Entity name is used verbatim, with no change of case.
  if (table.name.empty()) {
    // TypeORM's default naming: "ABc" -> "A_Bc", "aB" -> "a_B", lower-cased.
    static const RE2 acronym_re("([A-Z])([A-Z])([a-z])");
    static const RE2 word_re("([a-z0-9])([A-Z])");
    table.name = entity.Name;
    // The acronym pass runs first, so a run of capitals splits before its last letter.
    // "HTTPRequest" becomes "HTTP_Request"; the word pass then finds no lower-then-upper pair, and
    // lower-casing gives "http_request".
    RE2::GlobalReplace(&table.name, acronym_re, "\\1_\\2\\3");
    RE2::GlobalReplace(&table.name, word_re, "\\1_\\2");
    table.name = base::ToLowerASCII(table.name);
  }
  for (const auto& c : entity.Columns.value_or(std::vector<orm::Column>{})) {
    std::string name = c.Name;
    // Drops one trailing marker, so "name?" becomes "name".
    if (name.ends_with('?') || name.ends_with('!')) name.pop_back();
    table.columns.push_back(std::move(name));
  }
  return table;
}

base::Result<ParsedEntities> parseTypeORMEntityFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  const auto lines = base::Split(*text, "\n");
  ParsedEntities out;
  std::optional<orm::Entity> pending;
  std::size_t class_line = 0;
  bool in_class = false;
  bool opened = false;  // the class's opening brace was seen
  int depth = 0;        // brace depth from the class line on
  bool keyed = false;   // a primary column was declared
  // Moves the pending entity out, noting it as unkeyed when no @PrimaryGeneratedColumn was parsed.
  // It is only reached with `pending` set, because `in_class` is set only after start().
  auto close = [&]() {
    if (!keyed) out.unkeyed.push_back(pending->Name);
    out.entities.push_back(std::move(*pending));
    pending.reset();
    in_class = false;
  };
  auto start = [&]() {
    keyed = false;
    pending.emplace();
    pending->Columns.emplace();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = Trimmed(lines[i]);
    if (SkippedTypeScriptLine(line)) continue;
    // An @Entity line opens the pending entity before its class line; a second @Entity before any
    // class only overwrites the table name.
    if (HasPrefix(line, "@Entity(")) {
      if (!pending) start();
      pending->TableName = extractEntityTableName(line);
      continue;
    }
    if (HasPrefix(line, "export class ")) {
      if (!pending) start();
      pending->Name = extractTypeScriptClassName(line);
      in_class = true;
      // Stored 1-based for the unclosed-class message.
      class_line = i + 1;
      depth = BraceBalance(line);
      opened = Contains(line, "{");
      // Example: "export class Empty {}" has depth 0 with the brace seen, so it closes at once
      // with no columns and is reported as unkeyed.
      if (opened && depth == 0) close();  // a class closed on its own line
      continue;
    }
    if (!in_class) continue;
    // Only these two decorators produce columns; other decorators are ordinary lines here.
    if (HasPrefix(line, "@Column(") || HasPrefix(line, "@PrimaryGeneratedColumn(")) {
      // The decorator runs to its closing parenthesis; the property is the
      // first line after it that is not a comment or another decorator.
      std::string decorator = line;
      std::size_t end = i;
      // Appends lines until the parentheses balance or the file ends, so a multi-line "@Column({"
      // … "})" becomes one text, with `end` on its closing line.
      for (int balance = ParenBalance(line); balance > 0 && end + 1 < lines.size();) {
        ++end;
        const std::string next = Trimmed(lines[end]);
        decorator += " " + next;
        balance += ParenBalance(next);
      }
      std::string property;
      for (std::size_t j = end + 1; j < lines.size(); ++j) {
        const std::string next = Trimmed(lines[j]);
        // Skips blank lines, comments and stacked decorators. The first other line decides: it is
        // the property only if it has ':' and does not start with '}'.
        if (SkippedTypeScriptLine(next) || HasPrefix(next, "@")) continue;
        if (Contains(next, ":") && !HasPrefix(next, "}")) property = next;
        break;
      }
      auto column = property.empty() ? orm::Column{} : parseTypeORMColumn(decorator, property);
      // With no usable property the decorator is reported at its own 1-based line and adds no
      // column.
      if (column.Name.empty()) {
        out.problems.push_back(
            fmt::format("{}:{}: column decorator has no property after it", path, i + 1));
      } else {
        keyed = keyed || HasPrefix(line, "@PrimaryGeneratedColumn(");
        pending->Columns->push_back(std::move(column));
      }
      // The decorator's option lines count for the brace depth below.
      for (std::size_t k = i; k <= end; ++k) depth += BraceBalance(Trimmed(lines[k]));
      opened = opened || depth > 0;
      // The loop's ++i then resumes at the line after the decorator, normally the property line,
      // which takes the plain depth count below.
      i = end;
      continue;
    }
    depth += BraceBalance(line);
    opened = opened || Contains(line, "{");
    // The class closes when its depth returns to zero or below once an opening brace was seen; a
    // brace on the line after "export class" still counts as the opening.
    if (opened && depth <= 0) close();
  }
  // A class still open at end of file is reported and dropped from both `entities` and `unkeyed`.
  // A pending @Entity with no class after it is dropped without a message.
  if (pending && in_class) {
    out.problems.push_back(fmt::format("{}:{}: entity {} is never closed", path, class_line,
                                       pending->Name.empty() ? "(unnamed)" : pending->Name));
  }
  return out;
}

}  // namespace quodra::cli::governance
