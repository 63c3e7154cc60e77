/*
 * Turns the text of one SQL file into a ProcessedSQLFile: the front matter is split off and
 * decoded, the body is scanned for "${...}" references, and the depends_on entries and those
 * references are merged into one dependency list before the metadata checks run. ProcessSQLFile
 * only reads the file and hands the text to ProcessSQLContent, which does all the work.
 * FindReferenceMatches and ExtractResourceReferences are the scanning steps, and the reference
 * resolver uses the first of them too. The basic resolver and generator are small implementations
 * of the two interfaces and take no part in processing.
 */
#include "sql/processor.h"

#include <re2/re2.h>

#include <set>
#include <unordered_set>

#include "base/file.h"
#include "base/strings.h"
#include "sql/front_matter.h"

namespace quodra::sql {

namespace {

using base::Error;
using base::Result;

// A reference: "${", one or more characters other than "}", "}".
const RE2& ReferencePattern() {
  // Built once on first use and shared by every call; group 1 is the whole reference and group 2
  // the text between the braces. Because the inner part stops at the first "}", "${a${b}}" matches
  // as "${a${b}" with inner "a${b".
  static const RE2 pattern(R"((\$\{([^}]+)\}))");
  return pattern;
}

// The last element of a slash-separated path ("." for an empty one).
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped first, but a lone "/" is kept: "dir/" gives "dir", "///" gives
  // "/", "a/b.sql" gives "b.sql" and "" gives ".".
  if (path.empty()) return ".";
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool OneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Messages come in a fixed order: missing name, then empty body (whitespace only counts as empty),
// then the value checks of InvalidValues.
std::vector<std::string> ValidateSQLFile(const SQLFileMetadata& m, const std::string& body) {
  std::vector<std::string> errors;
  if (m.Name.empty()) errors.push_back("name is required in metadata");
  if (base::TrimSpace(body).empty()) errors.push_back("SQL content cannot be empty");
  for (std::string& problem : InvalidValues(m)) errors.push_back(std::move(problem));
  return errors;
}

}  // namespace

std::vector<std::string> InvalidValues(const SQLFileMetadata& m) {
  std::vector<std::string> errors;
  // An empty field means the key was not given and is not checked; a given value must match a
  // listed text exactly, so "View" is reported.
  if (!m.Materialized.empty() && !OneOf(m.Materialized, {"view", "table", "incremental"})) {
    errors.push_back("invalid materialized type: " + m.Materialized);
  }
  if (!m.Severity.empty() && !OneOf(m.Severity, {"error", "warn", "info"})) {
    errors.push_back("invalid severity: " + m.Severity);
  }
  if (!m.Language.empty() &&
      !OneOf(m.Language, {"sql", "plpgsql", "plpython", "plperl", "pltcl", "c"})) {
    errors.push_back("invalid language: " + m.Language);
  }
  return errors;
}

bool BasicResourceResolver::IsValidReference(std::string_view ref) const {
  return ref.find('.') != std::string_view::npos;
}

Result<std::string> BasicResourceResolver::ResolveReference(std::string_view ref) const {
  auto it = table_.find(ref);
  if (it != table_.end()) return it->second;
  return std::string(ref);
}

void BasicResourceResolver::RegisterResource(std::string ref, std::string value) {
  table_.insert_or_assign(std::move(ref), std::move(value));
}

Result<std::string> BasicProviderSQLGenerator::GenerateSQL(std::string_view sql,
                                                           std::string_view) const {
  return std::string(sql);
}

std::vector<std::string> BasicProviderSQLGenerator::SupportedProviders() const {
  return {"postgres", "mysql", "sqlite", "bigquery", "snowflake"};
}

std::vector<ReferenceMatch> FindReferenceMatches(std::string_view text) {
  std::vector<ReferenceMatch> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece whole;
  re2::StringPiece inner;
  // FindAndConsume moves `input` past each match, and the pattern needs at least one character
  // between the braces, so no match is empty and the loop always advances. The views point into
  // `text`, which must outlive the result.
  while (RE2::FindAndConsume(&input, ReferencePattern(), &whole, &inner)) {
    out.push_back({std::string_view(whole.data(), whole.size()),
                   std::string_view(inner.data(), inner.size())});
  }
  return out;
}

std::vector<std::string> ExtractResourceReferences(std::string_view body) {
  std::vector<std::string> refs;
  std::unordered_set<std::string> seen;
  for (const ReferenceMatch& m : FindReferenceMatches(body)) {
    std::string ref(base::TrimSpace(m.inner));
    // Duplicates are judged after trimming, so "${ x }" and "${x}" add "x" once.
    if (seen.insert(ref).second) refs.push_back(std::move(ref));
  }
  return refs;
}

SQLFileProcessor::SQLFileProcessor(std::string baseDir, std::shared_ptr<ResourceResolver> resolver,
                                   std::shared_ptr<ProviderSQLGenerator> generator)
    : baseDir_(std::move(baseDir)),
      resolver_(std::move(resolver)),
      generator_(std::move(generator)) {}

Result<ProcessedSQLFile> SQLFileProcessor::ProcessSQLFile(const std::string& path) const {
  auto content = base::ReadFile(path);
  if (!content.ok()) return Error::Wrapf(content.error(), "failed to read SQL file {}", path);
  return ProcessSQLContent(*content, path);
}

ProcessedSQLFile SQLFileProcessor::ProcessSQLContent(std::string_view content,
                                                     const std::string& path) const {
  ProcessedSQLFile file;
  file.FilePath = path;
  file.FileName = LastElement(path);
  file.ProcessedAt = base::Time::Now();

  FrontMatterSplit split = SplitFrontMatter(content);
  SQLFileMetadata metadata;
  // Without a front-matter block the metadata stays default, so the missing name is later reported
  // as a validation error.
  if (split.hasYAML) {
    auto decoded = DecodeFrontMatter(split.yaml);
    // A front matter that fails to decode ends processing here: the result has no Metadata, no
    // body, Valid false and the wrapped parse error as its only message.
    if (!decoded.ok()) {
      const Error failure = Error::Wrap(decoded.error(), "failed to parse YAML front matter");
      file.ValidationErrors.push_back("Failed to parse front matter: " + failure.message());
      return file;
    }
    metadata = std::move(*decoded);
  }
  file.RawSQL = std::move(split.body);
  file.ResourceRefs = ExtractResourceReferences(file.RawSQL);

  // The set holds views into metadata.DependsOn and file.ResourceRefs, so both must stay in place
  // until both loops end; metadata is moved into the result only afterwards. A reference also
  // listed in depends_on keeps its depends_on position.
  std::set<std::string_view> seen;
  for (const std::string& d : metadata.DependsOn) {
    if (seen.insert(d).second) file.Dependencies.push_back(d);
  }
  for (const std::string& r : file.ResourceRefs) {
    if (seen.insert(r).second) file.Dependencies.push_back(r);
  }
  file.ValidationErrors = ValidateSQLFile(metadata, file.RawSQL);
  file.Valid = file.ValidationErrors.empty();
  file.Metadata = std::move(metadata);
  // Counts the whole content, front matter included: a 120-byte file gives "hash-120".
  file.Hash = "hash-" + std::to_string(content.size());
  return file;
}

}  // namespace quodra::sql
