// The SQL file processor: one SQL file (front matter and body) turned into
// a ProcessedSQLFile, the record every `sql` command starts from.
// Processing reaches no database and keeps nothing between files; separate
// calls may run on separate threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "sql/metadata.h"

namespace quodra::sql {

struct ProcessedSQLFile {
  std::string FilePath;  // exactly as the caller passed it
  std::string FileName;  // its last element
  base::Time ProcessedAt;
  // Absent only when the front matter could not be read.
  std::optional<SQLFileMetadata> Metadata;
  std::string RawSQL;        // the body, trimmed
  std::string ProcessedSQL;  // never filled by the processor
  // The depends_on entries, then the resource references, each once.
  std::vector<std::string> Dependencies;
  std::vector<std::string> ResourceRefs;
  bool Valid = false;
  std::vector<std::string> ValidationErrors;
  // "hash-N" with N the content's length in bytes: a size marker, not a
  // digest.
  std::string Hash;
};

// Looks references up by their text.
class ResourceResolver {
 public:
  virtual ~ResourceResolver() = default;
  virtual bool IsValidReference(std::string_view ref) const = 0;
  virtual base::Result<std::string> ResolveReference(std::string_view ref) const = 0;
};

// A table from reference text to resolved text. Not guarded: one thread.
class BasicResourceResolver : public ResourceResolver {
 public:
  // True when the reference contains a ".".
  bool IsValidReference(std::string_view ref) const override;
  // The registered text, else the reference itself; never fails.
  base::Result<std::string> ResolveReference(std::string_view ref) const override;
  void RegisterResource(std::string ref, std::string value);

 private:
  std::map<std::string, std::string, std::less<>> table_;
};

// Turns SQL into the SQL of one provider.
class ProviderSQLGenerator {
 public:
  virtual ~ProviderSQLGenerator() = default;
  virtual base::Result<std::string> GenerateSQL(std::string_view sql,
                                                std::string_view provider) const = 0;
  virtual std::vector<std::string> SupportedProviders() const = 0;
};

// Returns the SQL unchanged; supports postgres, mysql, sqlite, bigquery,
// snowflake.
class BasicProviderSQLGenerator : public ProviderSQLGenerator {
 public:
  base::Result<std::string> GenerateSQL(std::string_view sql,
                                        std::string_view provider) const override;
  std::vector<std::string> SupportedProviders() const override;
};

// One "${...}" in a text: the whole match and the text between the braces
// (views into the searched text).
struct ReferenceMatch {
  std::string_view whole;
  std::string_view inner;
};
// Every "${...}" (a dollar sign, braces, one or more characters other than
// "}" between them), in order of appearance.
std::vector<ReferenceMatch> FindReferenceMatches(std::string_view text);

// The references written in a SQL body: the trimmed inner text of every
// "${...}", each distinct text once, in order of first appearance.
std::vector<std::string> ExtractResourceReferences(std::string_view body);

// The accepted-value checks of the front matter, in order: "invalid
// materialized type: V", "invalid severity: V", "invalid language: V".
std::vector<std::string> InvalidValues(const SQLFileMetadata& metadata);

class SQLFileProcessor {
 public:
  // The resolver and generator may be null; processing consults neither.
  SQLFileProcessor(std::string baseDir, std::shared_ptr<ResourceResolver> resolver = nullptr,
                   std::shared_ptr<ProviderSQLGenerator> generator = nullptr);

  // Reads the whole file and processes it. A file that cannot be read is
  // the error "failed to read SQL file PATH: cause"; problems inside the
  // file never are errors but validation messages.
  base::Result<ProcessedSQLFile> ProcessSQLFile(const std::string& path) const;
  // Processes content read from `path`; never fails.
  ProcessedSQLFile ProcessSQLContent(std::string_view content, const std::string& path) const;

  const std::string& baseDir() const { return baseDir_; }

 private:
  std::string baseDir_;
  std::shared_ptr<ResourceResolver> resolver_;
  std::shared_ptr<ProviderSQLGenerator> generator_;
};

}  // namespace quodra::sql
