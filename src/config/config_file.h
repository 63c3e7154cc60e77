// Reading a tool-configuration file into a tree of settings.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/value.h"

namespace quodra::config {

// The extension of the last element of `path`: from its last "." to the end,
// as written ("" when the last element has none).
std::string FileExtension(std::string_view path);

// Reads and parses the file at `path`, choosing the format by its extension
// without regard to letter case: .json, .toml, .yaml/.yml, or .env/.dotenv
// (lines of key=value whose keys are dotted paths such as database.port).
//
// On success the result is a map; map keys at every depth are lower-cased
// (the later of two keys that differ only in case wins) and dotenv keys are
// split at their dots into nested maps. JSON, TOML and YAML values keep their
// types (TOML dates and times become their TOML text); dotenv values are texts.
//
// Fails on an unsupported extension, a file that cannot be read, a syntax
// error, a top level that is not a map, or nesting deeper than 200 levels. The
// message names the file and, for syntax errors, the line and column; it never
// repeats the file's content, which may hold secrets.
base::Result<base::Value> ReadConfigFile(const std::string& path);

}  // namespace quodra::config
