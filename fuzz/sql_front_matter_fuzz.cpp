// Fuzzes the SQL file front matter: any content must be split and its YAML
// decoded without crashing, hanging or exhausting memory, and the record
// must agree with the split (a body only when the front matter was read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sql/front_matter.h"
#include "sql/processor.h"

using namespace quodra::sql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const FrontMatterSplit split = SplitFrontMatter(content);
  if (split.closed && split.headerEnd > content.size()) abort();
  const ProcessedSQLFile file = SQLFileProcessor(".").ProcessSQLContent(content, "views/f.sql");
  if (file.Metadata) {
    if (file.RawSQL != split.body) abort();
    if (file.Hash != "hash-" + std::to_string(size)) abort();
  } else if (!file.RawSQL.empty() || file.ValidationErrors.size() != 1) {
    abort();
  }
  return 0;
}
