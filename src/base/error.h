// Error values: the one error currency of quodra.
//
// An Error is either empty ("no error", the default) or holds a message, an
// optional upper-snake-case code, optional details and an optional wrapped
// cause. Errors are cheap to copy (shared immutable representation) and are
// returned by value. Layers wrap a cause with a lower-case prefix naming the
// failed action: Error::Wrap(cause, "failed to load state") reads
// "failed to load state: <cause text>" and keeps the cause for Is/Matches.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quodra::base {

class [[nodiscard]] Error {
 public:
  // The empty value: no error.
  Error() noexcept = default;

  // A plain error whose text is `message`.
  static Error New(std::string message);

  // An error built from a fmt format string.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  // A typed error. Its text is "message" or, with details, "message: details".
  static Error Coded(std::string code, std::string message, std::string details = {});

  // Wraps `cause` behind `prefix`: the text is "prefix: cause-text" and the
  // cause stays reachable through Unwrap/Is/Matches. Wrapping an empty error
  // gives an empty error, so `return Error::Wrap(Do(), "failed to do")` is safe.
  static Error Wrap(const Error& cause, std::string_view prefix);
  template <typename... Args>
  static Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
  }

  // Like Wrap, but the caller supplies the complete text (for wrappers whose
  // text is not "prefix: cause"). Still keeps `cause` for unwrapping.
  static Error WithCause(std::string text, const Error& cause);

  // A copy of this error with `code` set on its outermost link.
  Error WithCode(std::string code) const;

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The whole text, as a user would read it ("" for no error).
  const std::string& message() const noexcept;
  // The message field alone (without ": details" of a coded error).
  const std::string& summary() const noexcept;
  const std::string& code() const noexcept;
  const std::string& details() const noexcept;

  // The wrapped cause, or an empty error.
  Error Unwrap() const;

  // True when both are empty, or both hold an error with the same summary,
  // code and details. Causes are not compared.
  bool SameAs(const Error& other) const noexcept;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error it wraps carries `code`.
bool Is(const Error& err, std::string_view code);

// True when `err` or any error it wraps is SameAs(`target`): how shared error
// values (a "state not found" with no details) are recognised through wrapping.
bool Matches(const Error& err, const Error& target);

}  // namespace quodra::base

template <>
struct fmt::formatter<quodra::base::Error> : fmt::formatter<std::string_view> {
  auto format(const quodra::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
