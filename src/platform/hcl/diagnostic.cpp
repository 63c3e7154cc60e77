/*
 * Builds, merges and renders lists of diagnostics. Merging carries the truncation mark along, and
 * Text sums up a whole list by its first entry and a count of the rest.
 */
#include "platform/hcl/diagnostic.h"

#include <fmt/format.h>

namespace quodra::platform::hcl {

std::string Diagnostic::Text() const {
  // A diagnostic about no place in a file (one that could not be read) is
  // just its summary and detail.
  if (!subject) return fmt::format("{}; {}", summary, detail);
  return fmt::format("{}: {}; {}", RangeText(*subject), summary, detail);
}

void Diagnostics::AddError(std::string summary, std::string detail, std::optional<Range> subject,
                           std::optional<Range> context) {
  list_.push_back(Diagnostic{Severity::kError, std::move(summary), std::move(detail), subject, context});
}

void Diagnostics::Append(const Diagnostics& other) {
  // Truncation only spreads: once either list is marked, the result stays marked.
  truncated_ = truncated_ || other.truncated_;
  list_.insert(list_.end(), other.list_.begin(), other.list_.end());
}

void Diagnostics::Append(Diagnostics&& other) {
  truncated_ = truncated_ || other.truncated_;
  // An empty target takes over the other list's storage instead of moving entries one by one.
  if (list_.empty()) {
    list_ = std::move(other.list_);
    return;
  }
  for (auto& d : other.list_) list_.push_back(std::move(d));
}

bool Diagnostics::HasErrors() const {
  for (const auto& d : list_) {
    if (d.severity == Severity::kError) return true;
  }
  return false;
}

std::string Diagnostics::Text() const {
  if (list_.empty()) return "no diagnostics";
  // For example, three diagnostics give the first one's text followed by ", and 2 other
  // diagnostic(s)".
  std::string text = list_.size() == 1 ? list_[0].Text()
                                       : fmt::format("{}, and {} other diagnostic(s)", list_[0].Text(), list_.size() - 1);
  if (truncated_) text += "; too many errors, the rest of the file was not read";
  return text;
}

}  // namespace quodra::platform::hcl
