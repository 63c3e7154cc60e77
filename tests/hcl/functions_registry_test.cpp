// The expression function table as a whole.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hcl/functions/registry.h"
#include "log/logger.h"

namespace quodra::hcl::functions {
namespace {

// The 83 names, group by group in the order the table lists them.
const std::vector<std::string> kNames = {
    // string
    "upper", "lower", "substr", "replace", "split", "join", "trim", "trimprefix", "trimsuffix", "trimspace", "chomp",
    "indent", "title", "format",
    // collection
    "length", "contains", "index", "keys", "values", "merge", "sort", "distinct", "flatten", "reverse", "element",
    "concat", "slice", "chunklist", "setintersection", "setsubtract", "setunion", "compact", "zipmap",
    // type conversion
    "tostring", "tonumber", "tobool", "tolist", "tomap", "toset", "type", "can",
    // math
    "abs", "ceil", "floor", "max", "min", "pow", "signum", "log", "sqrt", "round", "parseint",
    // logic
    "coalesce", "try", "conditional", "alltrue", "anytrue", "not", "nonsensitive",
    // encoding
    "jsonencode", "jsondecode", "base64encode", "base64decode", "urlencode", "urldecode", "csvdecode",
    // date and time
    "timestamp", "formatdate", "timeadd", "timecmp",
    // utility
    "file", "fileexists", "abspath", "dirname", "basename", "pathexpand", "sha256", "sha384", "sha512", "md5", "sha1",
    "regex", "regexall"};

// Captures the lines of the component logger "functions" with its debug
// switch on; each line without its date and time.
class FunctionsLog {
 public:
  FunctionsLog() { log::NewLogger("functions", &out_, 1); }
  ~FunctionsLog() { log::NewLogger("functions", nullptr, 0); }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('[')));
    return lines;
  }

 private:
  std::ostringstream out_;
};

TEST(RegistryTest, HoldsExactlyTheTableNames) {
  ASSERT_EQ(kNames.size(), 83u);
  const Registry r = NewRegistry();
  std::vector<std::string> got;
  for (const auto& [name, fn] : r.GetFunctions()) got.push_back(name);
  std::vector<std::string> want = kNames;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(&r.GetFunctions(), &r.GetFunctions());  // its own map, not a copy
  EXPECT_TRUE(r.HasFunction("upper"));
  EXPECT_TRUE(r.HasFunction("regexall"));
  EXPECT_FALSE(r.HasFunction("uper"));
  EXPECT_FALSE(r.HasFunction("merge_columns"));
}

TEST(RegistryTest, LogsEachGroupAndTheTotal) {
  const FunctionsLog log;
  const Registry r = NewRegistry();
  const std::vector<std::string> want = {
      "[DEBUG][functions] Registering string functions",
      "[DEBUG][functions] String functions registered successfully count=13",
      "[DEBUG][functions] Registering collection functions",
      "[DEBUG][functions] Collection functions registered successfully count=18",
      "[DEBUG][functions] Registering type conversion functions",
      "[DEBUG][functions] Type conversion functions registered successfully count=8",
      "[DEBUG][functions] Registering math functions",
      "[DEBUG][functions] Math functions registered successfully count=11",
      "[DEBUG][functions] Registering logic functions",
      "[DEBUG][functions] Logic functions registered successfully count=6",
      "[DEBUG][functions] Registering encoding functions",
      "[DEBUG][functions] Encoding functions registered successfully count=7",
      "[DEBUG][functions] Registering datetime functions",
      "[DEBUG][functions] Datetime functions registered successfully count=4",
      "[DEBUG][functions] Registering utility functions",
      "[DEBUG][functions] Utility functions registered successfully count=14",
      "[INFO][functions] Function registry initialized total_functions=83",
  };
  EXPECT_EQ(log.lines(), want);
}

TEST(RegistryTest, EveryConstructionLogsItsTotal) {
  const FunctionsLog log;
  const Registry a = NewRegistry();
  const Registry b = NewRegistry();
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO][functions] Function registry initialized total_functions=83"),
            2);
}

}  // namespace
}  // namespace quodra::hcl::functions
