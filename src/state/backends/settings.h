// How every backend reads its settings map and reports its setting and
// readiness errors.
//
// Each setting is looked up once by its key; a value of another kind than
// the setting's is never refused: the setting keeps its default. Unknown keys
// are ignored. Required settings and fixed value sets are checked afterwards
// by the backend, with MissingSetting / InvalidSetting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"
#include "state/errors.h"

namespace quodra::state::backends {

// A text value replaces `out`; with `ignoreEmpty`, an empty text keeps it.
void ReadText(const base::Value::Map& settings, std::string_view key, std::string& out,
              bool ignoreEmpty = false);
// An integer, or a floating-point number truncated toward zero, replaces
// `out` (a number outside the 64-bit range keeps it).
void ReadNumber(const base::Value::Map& settings, std::string_view key, std::int64_t& out);
// Only a floating-point number replaces `out`, truncated toward zero (the
// duration settings given in whole seconds or hours); an integer keeps it.
void ReadWholeOfFloat(const base::Value::Map& settings, std::string_view key, std::int64_t& out);
// A boolean replaces `out`.
void ReadBool(const base::Value::Map& settings, std::string_view key, bool& out);
// A nested map replaces `out` with its text entries; other entries are skipped.
void ReadTextMap(const base::Value::Map& settings, std::string_view key,
                 std::map<std::string, std::string>& out);

// True when `value` is exactly one of `allowed`.
bool OneOf(const std::vector<std::string>& allowed, const std::string& value);

// False when `value` holds CR, LF or NUL, which would end a header line.
bool HeaderValueSafe(std::string_view value);

// `value` as a metadata header value: bytes outside printable ASCII, and
// "%", as %XX (header values are ASCII).
std::string MetadataHeaderValue(std::string_view value);

// {"<what> is required", MISSING_<KEY>}, e.g. MissingSetting("path", "path").
StateError MissingSetting(std::string_view key, std::string_view what);
// {"invalid <key>", INVALID_<KEY>, "must be one of: a, b, c"}.
StateError InvalidSetting(std::string_view key, const std::vector<std::string>& allowed);

// Every operation but Type and Configure fails with this until Configure
// has succeeded.
extern const StateError ErrNotConfigured;

}  // namespace quodra::state::backends
