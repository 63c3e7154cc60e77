// Diagnostics: the problems a parse, a schema check or an evaluation reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/hcl/pos.h"

namespace quodra::platform::hcl {

enum class Severity { kError, kWarning };

// One problem: a short summary, a detail sentence and, when it points at
// source, the subject range (and optionally a wider context range).
struct Diagnostic {
  Severity severity = Severity::kError;
  std::string summary;
  std::string detail;
  std::optional<Range> subject;
  std::optional<Range> context;

  // "range: summary; detail", or "summary; detail" without a range.
  std::string Text() const;
};

// An ordered list of diagnostics.
class Diagnostics {
 public:
  Diagnostics() = default;

  void Add(Diagnostic d) { list_.push_back(std::move(d)); }
  void AddError(std::string summary, std::string detail, std::optional<Range> subject,
                std::optional<Range> context = std::nullopt);
  void Append(const Diagnostics& other);
  void Append(Diagnostics&& other);

  bool HasErrors() const;
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  const Diagnostic& operator[](size_t i) const { return list_[i]; }
  std::vector<Diagnostic>::const_iterator begin() const { return list_.begin(); }
  std::vector<Diagnostic>::const_iterator end() const { return list_.end(); }
  const std::vector<Diagnostic>& list() const { return list_; }

  // The text form used wherever a message embeds diagnostics: the first
  // diagnostic's Text(), followed by ", and N other diagnostic(s)" when there
  // are more; "no diagnostics" for an empty list. For a truncated list the
  // text ends with "; too many errors, the rest of the file was not read".
  std::string Text() const;

  // Marks the list as cut short: reading stopped after too many errors.
  // Appending a truncated list marks this one too.
  void MarkTruncated() { truncated_ = true; }
  bool truncated() const { return truncated_; }

 private:
  std::vector<Diagnostic> list_;
  bool truncated_ = false;
};

}  // namespace quodra::platform::hcl
