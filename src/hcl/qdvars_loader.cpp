/*
 * Loads variable values from variable files into VarTables keyed by name. LoadVarFile chooses the
 * reader by extension: JSON text goes through the typed value library, while other files are
 * parsed as HCL and each attribute is evaluated with no context. LoadVarFiles merges the named
 * files in the order given. LoadAutoVarFiles merges the fixed names and then the automatic files
 * found in the working directory. In both, a later file replaces an earlier file's value for the
 * same name, and the origins map records the file that last set each name. Any failing file stops
 * the merge, and no table is returned.
 */
#include "hcl/qdvars_loader.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "hcl/parse_cache.h"
#include "platform/cty/json.h"
#include "platform/hcl/content.h"
#include "platform/hcl/eval.h"

namespace quodra::hcl {

using base::Error;
using base::Result;
namespace cty = platform::cty;
namespace phcl = platform::hcl;
namespace fs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be checked counts as absent.
  return fs::exists(fs::path(path), ec) && !ec;
}

void Merge(VarTable& into, VarOrigins* origins, const VarTable& from, const std::string& path) {
  for (const auto& [name, value] : from) {
    // A later file overrides both the value and the recorded origin for a name set by an earlier
    // one.
    into.insert_or_assign(name, value);
    if (origins) origins->insert_or_assign(name, path);
  }
}

// What a decoded JSON value is, in JSON's own words.
std::string_view JSONKind(const cty::Value& v) {
  if (v.IsNull()) return "null";
  const cty::Type& t = v.type();
  // JSON arrays may decode as tuples or as lists; both are named as an array.
  if (t.IsTuple() || t.IsList()) return "an array";
  if (t == cty::Type::String()) return "a string";
  if (t == cty::Type::Number()) return "a number";
  if (t == cty::Type::Bool()) return "a boolean";
  return "of another kind";
}

}  // namespace

Result<VarTable> QdvarsLoader::LoadVarFile(const std::string& path) {
  // Checked first so a missing file gets its own message, separate from read errors.
  if (!Exists(path)) return Error::Format("variable file does not exist: {}", path);
  // Through the file cache: a run that holds the file reads it once.
  auto bytes = ReadFileCached(path);
  if (!bytes.ok()) return Error::Wrapf(bytes.error(), "failed to read .qdvars file {}", path);
  // Only the final extension decides, so both "x.qdvars.json" and "x.auto.qdvars.json" are read as
  // JSON.
  if (path.ends_with(".json")) return parseJSONVarFile(path, bytes.value());
  return parseHCLVarFile(path, std::move(bytes).value());
}

Result<VarTable> QdvarsLoader::parseHCLVarFile(const std::string& path, std::string bytes) {
  const phcl::ParsedFile& parsed = parser.ParseHCL(std::move(bytes), path);
  if (parsed.diags.HasErrors()) {
    return Error::Format("failed to parse HCL .qdvars file {}: {}", path, parsed.diags.Text());
  }
  phcl::Diagnostics diags;
  // Only attributes are accepted: a block in a variable file is reported as an error here.
  auto attributes = phcl::BodyView(parsed.file).JustAttributes(diags);
  if (diags.HasErrors()) {
    return Error::Format("failed to extract attributes from .qdvars file {}: {}", path, diags.Text());
  }
  VarTable table;
  for (const auto& attr : attributes) {
    phcl::Diagnostics valueDiags;
    // With no context, an expression that is not a constant fails to evaluate; that variable is
    // skipped with a debug message rather than failing the file.
    cty::Value value = phcl::Evaluate(*attr.expr, nullptr, valueDiags);
    if (valueDiags.HasErrors()) {
      if (logger) logger->Debug("Skipping variable that does not evaluate to a constant", "file", path, "variable", attr.name);
      continue;
    }
    table.insert_or_assign(std::string(attr.name), std::move(value));
  }
  if (logger) logger->Debug("Loaded variable file", "file", path, "count", table.size());
  return table;
}

Result<VarTable> QdvarsLoader::parseJSONVarFile(const std::string& path, const std::string& bytes) {
  // The typed value library reads numbers from their text, so integers
  // beyond 2^53 arrive exactly.
  auto value = cty::ValueFromJSON(bytes);
  if (!value.ok()) return Error::Wrapf(value.error(), "failed to parse JSON .qdvars file {}", path);
  const cty::Value& object = value.value();
  // Both checks are needed, since a null value can carry an object type. For example, a file
  // holding `[1,2]` gives "the top-level value is an array, not an object".
  if (!object.type().IsObject() || object.IsNull()) {
    return Error::Wrapf(Error::Format("the top-level value is {}, not an object", JSONKind(object)),
                        "failed to parse JSON .qdvars file {}", path);
  }
  VarTable table;
  // Members are kept as decoded; no conversion to the variables' declared types happens here.
  for (const auto& [name, member] : object.AsEntries()) table.insert_or_assign(name, member);
  if (logger) logger->Debug("Loaded variable file", "file", path, "count", table.size());
  return table;
}

Result<VarTable> QdvarsLoader::LoadVarFiles(const std::vector<std::string>& paths, VarOrigins* origins) {
  VarTable merged;
  VarOrigins files;
  for (const auto& path : paths) {
    auto table = LoadVarFile(path);
    if (!table.ok()) return Error::Wrapf(table.error(), "failed to load .qdvars file {}", path);
    Merge(merged, &files, table.value(), path);
  }
  // Origins are written only on success; on failure the caller's map is left untouched.
  if (origins) *origins = std::move(files);
  return merged;
}

Result<std::vector<std::string>> QdvarsLoader::findAutoQdvarsFiles() const {
  std::vector<std::string> hcl, json;
  std::error_code ec;
  // An unreadable directory sets ec, so the loop body never runs and the result is empty.
  fs::directory_iterator it(fs::path(workingDir), ec);
  // A directory that cannot be listed simply has no matches.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A name ending in ".auto.qdvars.json" does not end in ".auto.qdvars", so each file lands in
    // only one list.
    if (name.ends_with(".auto.qdvars")) hcl.push_back(name);
    if (name.ends_with(".auto.qdvars.json")) json.push_back(name);
  }
  // Sorting by byte order makes the load order, and so which file wins, independent of listing
  // order: for example, b.auto.qdvars is merged after a.auto.qdvars and overrides it.
  std::sort(hcl.begin(), hcl.end());
  std::sort(json.begin(), json.end());
  std::vector<std::string> out;
  for (const auto& n : hcl) out.push_back(base::JoinPath(workingDir, n));
  for (const auto& n : json) out.push_back(base::JoinPath(workingDir, n));
  return out;
}

Result<VarTable> QdvarsLoader::LoadAutoVarFiles(VarOrigins* origins) {
  std::vector<std::string> paths;
  // The final order is quodra.qdvars, quodra.qdvars.json, the sorted *.auto.qdvars files, then the
  // sorted *.auto.qdvars.json files, so automatic files override the fixed names.
  for (const char* name : {"quodra.qdvars", "quodra.qdvars.json"}) {
    std::string path = base::JoinPath(workingDir, name);
    if (Exists(path)) paths.push_back(path);
  }
  QUODRA_ASSIGN_OR_RETURN(std::vector<std::string> found, findAutoQdvarsFiles());
  paths.insert(paths.end(), found.begin(), found.end());

  VarTable merged;
  VarOrigins files;
  for (const auto& path : paths) {
    // A file present under an automatic name was put there to be read: one
    // that does not read or parse fails the load rather than leaving its
    // values out unnoticed.
    QUODRA_ASSIGN_OR_RETURN(VarTable table, LoadVarFile(path));
    Merge(merged, &files, table, path);
  }
  if (origins) *origins = std::move(files);
  return merged;
}

}  // namespace quodra::hcl
