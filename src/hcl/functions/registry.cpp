/*
 * Fills a Registry's function table group by group. Each adder either builds a function with this
 * project's own create builders or copies one from the standard set through putStandard, and
 * stores it by name with put. NewRegistry runs the eight adders in a fixed order and then logs the
 * size of the finished table. Because put overwrites, a name added twice would keep the later
 * definition.
 */
#include "hcl/functions/registry.h"

#include <memory>
#include <string>
#include <utility>

#include "hcl/functions/collection.h"
#include "hcl/functions/conversion.h"
#include "hcl/functions/datetime.h"
#include "hcl/functions/digest.h"
#include "hcl/functions/encoding.h"
#include "hcl/functions/files.h"
#include "hcl/functions/logic.h"
#include "hcl/functions/math.h"
#include "hcl/functions/stdlib.h"
#include "log/logger.h"

namespace quodra::hcl::functions {

namespace {

// Asks for the component logger on each call. Each adder holds the pointer for its two debug
// lines.
std::shared_ptr<log::Logger> FunctionsLog() { return log::ForComponent("functions"); }

}  // namespace

void Registry::put(std::string_view name, platform::cty::Function function) {
  // insert_or_assign replaces any entry of the same name, so the later put wins.
  functions_.insert_or_assign(std::string(name), std::move(function));
}

// A name StandardFunction does not know is skipped with nothing logged, and the table simply lacks
// it.
void Registry::putStandard(std::string_view name) {
  // Every standard name the table lists exists in the standard set.
  if (auto f = StandardFunction(name)) put(name, std::move(*f));
}

// The counts logged by the adders are fixed numbers of each group, not
// counts of the names it puts.
void Registry::addStringFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering string functions");
  // Each name is looked up in the standard set, which scans its groups and builds a fresh
  // definition for every lookup.
  for (const char* name : {"upper", "lower", "substr", "replace", "split", "join", "trim", "trimprefix", "trimsuffix",
                           "trimspace", "chomp", "indent", "title", "format"}) {
    putStandard(name);
  }
  logger->Debug("String functions registered successfully", "count", 13);
}

void Registry::addCollectionFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering collection functions");
  // The collection group mixes this project's own builders with standard ones, interleaved in one
  // sequence of puts.
  put("length", createLengthFunc());
  for (const char* name : {"contains", "index", "keys", "values", "merge", "sort", "distinct", "flatten", "reverse"}) {
    putStandard(name);
  }
  put("element", createElementFunc());
  put("concat", createConcatFunc());
  put("slice", createSliceFunc());
  put("chunklist", createChunkListFunc());
  put("setintersection", createSetIntersectionFunc());
  put("setsubtract", createSetSubtractFunc());
  putStandard("setunion");
  put("compact", createCompactFunc());
  put("zipmap", createZipMapFunc());
  logger->Debug("Collection functions registered successfully", "count", 18);
}

void Registry::addTypeConversionFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering type conversion functions");
  put("tostring", createToStringFunc());
  put("tonumber", createToNumberFunc());
  put("tobool", createToBoolFunc());
  put("tolist", createToListFunc());
  put("tomap", createToMapFunc());
  put("toset", createToSetFunc());
  put("type", createTypeFunc());
  put("can", createCanFunc());
  logger->Debug("Type conversion functions registered successfully", "count", 8);
}

void Registry::addMathFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering math functions");
  for (const char* name : {"abs", "ceil", "floor", "max", "min", "pow", "signum", "log"}) putStandard(name);
  put("sqrt", createSqrtFunc());
  put("round", createRoundFunc());
  putStandard("parseint");
  logger->Debug("Math functions registered successfully", "count", 11);
}

void Registry::addLogicFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering logic functions");
  put("coalesce", createCoalesceFunc());
  put("try", createTryFunc());
  put("conditional", createConditionalFunc());
  put("alltrue", createAllTrueFunc());
  put("anytrue", createAnyTrueFunc());
  put("not", createNotFunc());
  put("nonsensitive", createNonSensitiveFunc());
  logger->Debug("Logic functions registered successfully", "count", 6);
}

void Registry::addEncodingFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering encoding functions");
  putStandard("jsonencode");
  putStandard("jsondecode");
  put("base64encode", createBase64EncodeFunc());
  put("base64decode", createBase64DecodeFunc());
  put("urlencode", createURLEncodeFunc());
  put("urldecode", createURLDecodeFunc());
  putStandard("csvdecode");
  logger->Debug("Encoding functions registered successfully", "count", 7);
}

void Registry::addDateTimeFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering datetime functions");
  put("timestamp", createTimestampFunc());
  put("formatdate", createFormatDateFunc());
  put("timeadd", createTimeAddFunc());
  put("timecmp", createTimeCmpFunc());
  logger->Debug("Datetime functions registered successfully", "count", 4);
}

void Registry::addUtilityFunctions() {
  const auto logger = FunctionsLog();
  logger->Debug("Registering utility functions");
  put("file", createFileFunc());
  put("fileexists", createFileExistsFunc());
  put("abspath", createAbsPathFunc());
  put("dirname", createDirNameFunc());
  put("basename", createBaseNameFunc());
  put("pathexpand", createPathExpandFunc());
  put("sha256", createSHA256Func());
  put("sha384", createSHA384Func());
  put("sha512", createSHA512Func());
  // md5 and sha1 share one builder, which is given the function name and a deprecation message.
  put("md5", createDeprecatedHashFunc("md5", "MD5 is cryptographically broken. Use sha256() or stronger."));
  put("sha1", createDeprecatedHashFunc("sha1", "SHA1 is cryptographically weak. Use sha256() or stronger."));
  putStandard("regex");
  putStandard("regexall");
  logger->Debug("Utility functions registered successfully", "count", 14);
}

// The private constructor lets only NewRegistry create a table, so every registry goes through all
// eight adders.
Registry NewRegistry() {
  Registry r;
  // No name is put by two adders, so this order decides only the order of the log lines.
  r.addStringFunctions();
  r.addCollectionFunctions();
  r.addTypeConversionFunctions();
  r.addMathFunctions();
  r.addLogicFunctions();
  r.addEncodingFunctions();
  r.addDateTimeFunctions();
  r.addUtilityFunctions();
  // The logged total is the table's size, which counts the distinct names actually stored, not the
  // sum of the counts the adders log.
  FunctionsLog()->Info("Function registry initialized", "total_functions", static_cast<int>(r.functions_.size()));
  return r;
}

}  // namespace quodra::hcl::functions
