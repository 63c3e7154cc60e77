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

// The 83 names, group by group in the order the table lists them, each with
// its parameters as diagnostics name them ("name..." for the variadic one).
struct Entry {
  // The name the registry is looked up by.
  const char* name;
  // Fixed parameter names joined by commas in declaration order, then the variadic one with "..."
  // appended; empty for a function with no parameters.
  const char* params;
};
// Listed in table order, not sorted; the first registry test sorts a copy before comparing.
const std::vector<Entry> kTable = {
    // string
    {"upper", "str"}, {"lower", "str"}, {"substr", "str,offset,length"},
    {"replace", "str,substr,replace"}, {"split", "separator,str"}, {"join", "separator,lists..."},
    {"trim", "str"}, {"trimprefix", "str,prefix"}, {"trimsuffix", "str,suffix"},
    {"trimspace", "str"}, {"chomp", "str"}, {"indent", "spaces,str"}, {"title", "str"},
    {"format", "format,args..."},
    // collection
    {"length", "value"}, {"contains", "list,value"}, {"index", "collection,key"},
    {"keys", "inputMap"}, {"values", "mapping"}, {"merge", "maps..."}, {"sort", "list"},
    {"distinct", "list"}, {"flatten", "list"}, {"reverse", "str"}, {"element", "list,index"},
    {"concat", "lists..."}, {"slice", "list,start_index,end_index"},
    {"chunklist", "list,chunk_size"}, {"setintersection", "sets..."},
    {"setsubtract", "set1,set2"}, {"setunion", "first_set,other_sets..."}, {"compact", "list"},
    {"zipmap", "keys,values"},
    // type conversion
    {"tostring", "value"}, {"tonumber", "value"}, {"tobool", "value"}, {"tolist", "value"},
    {"tomap", "value"}, {"toset", "value"}, {"type", "value"}, {"can", "expression"},
    // math
    {"abs", "num"}, {"ceil", "num"}, {"floor", "num"}, {"max", "numbers..."},
    {"min", "numbers..."}, {"pow", "num,power"}, {"signum", "num"}, {"log", "num,base"},
    {"sqrt", "number"}, {"round", "number,precision"}, {"parseint", "number,base"},
    // logic
    {"coalesce", "value,fallbacks..."}, {"try", "expression,fallbacks..."},
    {"conditional", "condition,true_val,false_val"}, {"alltrue", "list"}, {"anytrue", "list"},
    {"not", "value"}, {"nonsensitive", "value"},
    // encoding
    {"jsonencode", "val"}, {"jsondecode", "str"}, {"base64encode", "string"},
    {"base64decode", "string"}, {"urlencode", "string"}, {"urldecode", "string"},
    {"csvdecode", "str"},
    // date and time
    {"timestamp", ""}, {"formatdate", "format,timestamp"}, {"timeadd", "timestamp,duration"},
    {"timecmp", "timestamp1,timestamp2"},
    // utility
    {"file", "path"}, {"fileexists", "path"}, {"abspath", "path"}, {"dirname", "path"},
    {"basename", "path"}, {"pathexpand", "path"}, {"sha256", "string"}, {"sha384", "string"},
    {"sha512", "string"}, {"md5", "string"}, {"sha1", "string"}, {"regex", "pattern,string"},
    {"regexall", "pattern,string"}};

// Captures the lines of the component logger "functions" with its debug
// switch on; each line without its date and time.
class FunctionsLog {
 public:
  // The third argument 1 turns on the debug switch, so the per-group DEBUG lines are captured as
  // well.
  FunctionsLog() { log::NewLogger("functions", &out_, 1); }
  // Detaches the stream before out_ is destroyed.
  ~FunctionsLog() { log::NewLogger("functions", nullptr, 0); }
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    // Cuts everything before the first '[', which drops the date and time prefix so lines compare
    // as fixed text.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('[')));
    return lines;
  }

 private:
  std::ostringstream out_;
};

TEST(RegistryTest, HoldsExactlyTheTableNames) {
  // Guards the table itself, so a dropped or doubled row fails here rather than as a confusing
  // mismatch below.
  ASSERT_EQ(kTable.size(), 83u);
  const Registry r = NewRegistry();
  std::vector<std::string> got;
  // Compared with the sorted table without sorting got, so this also requires GetFunctions to
  // iterate in name order, with no extra or duplicate names.
  for (const auto& [name, fn] : r.GetFunctions()) got.push_back(name);
  std::vector<std::string> want;
  for (const Entry& e : kTable) want.push_back(e.name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(r.HasFunction("upper"));
  EXPECT_TRUE(r.HasFunction("regexall"));
  // Near misses and unknown names must not resolve.
  EXPECT_FALSE(r.HasFunction("uper"));
  EXPECT_FALSE(r.HasFunction("merge_columns"));
}

// A name bound to another name's function shows in its parameters, which
// the diagnostics of every call name.
TEST(RegistryTest, EachNameHoldsAFunctionWithItsOwnParameters) {
  const Registry r = NewRegistry();
  for (const Entry& e : kTable) {
    auto it = r.GetFunctions().find(e.name);
    ASSERT_NE(it, r.GetFunctions().end()) << e.name;
    std::string params;
    // Builds the same form as the table. For example, join gives "separator", then ",lists...",
    // making "separator,lists..."; timestamp gives "".
    for (const auto& p : it->second.params()) params += (params.empty() ? "" : ",") + p.name;
    // Only a variadic function has this; it is always appended last.
    if (const auto& var = it->second.varParam()) {
      params += (params.empty() ? "" : ",") + var->name + "...";
    }
    // If a name were bound to another name's function, that function's parameter list would show
    // here.
    EXPECT_EQ(params, e.params) << e.name;
  }
}

TEST(RegistryTest, LogsEachGroupAndTheTotal) {
  const FunctionsLog log;
  const Registry r = NewRegistry();
  // The exact sequence, including group order and the final INFO total; the group lines use the
  // counts the registry itself logs.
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
  // Any extra line, such as an unexpected warning, also makes this fail.
  EXPECT_EQ(log.lines(), want);
}

TEST(RegistryTest, EveryConstructionLogsItsTotal) {
  const FunctionsLog log;
  const Registry a = NewRegistry();
  const Registry b = NewRegistry();
  const auto lines = log.lines();
  // Each construction logs its own total, so two registries give two INFO lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[INFO][functions] Function registry initialized total_functions=83"),
            2);
}

}  // namespace
}  // namespace quodra::hcl::functions
