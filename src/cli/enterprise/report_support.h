// What the report commands of `security` and `compliance` share: the
// output switch, the guard's key manager and small cell formats.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cli/enterprise/key_manager.h"
#include "log/run_log.h"

namespace quodra::cli::enterprise {

inline constexpr char kOutputHelp[] = "Output format (table, json)";

// The text form of a value quodra did not compute.
inline constexpr char kNotCheckedText[] = "not checked";

// Only the exact text "json" selects JSON; anything else is the table form.
inline bool IsJSON(const std::string& output) { return output == "json"; }

inline std::string_view YesNo(bool b) { return b ? "Yes" : "No"; }

// `text` cut to `keep` bytes and "..." when longer than `max` bytes.
inline std::string Truncate(const std::string& text, std::size_t max, std::size_t keep) {
  return text.size() > max ? text.substr(0, keep) + "..." : text;
}

// `value` in `format` ("{:.2f}", ...), or "not checked" when absent.
template <typename T>
std::string OrNotChecked(const std::optional<T>& value, fmt::format_string<const T&> format) {
  return value ? fmt::format(format, *value) : std::string(kNotCheckedText);
}

// A key manager for the key state file in GetDefaultStateDir(), one per
// guarded command.
inline std::shared_ptr<KeyManager> NewGuardManager(log::RunLogger* logger) {
  return std::make_shared<KeyManager>(logger, DefaultKeyStateFile());
}

}  // namespace quodra::cli::enterprise
