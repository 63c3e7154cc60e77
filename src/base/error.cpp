/*
 * Backs each Error with a shared Rep that is never changed after it is built; every constructor
 * makes a new one. Wrap and WithCause link the cause's Rep, which forms a chain that Is and
 * Matches walk through Unwrap. Accessors on an empty error return a shared static empty string.
 */
#include "base/error.h"

namespace quodra::base {

struct Error::Rep {
  std::string text;
  std::string summary;
  std::string code;
  std::string details;
  std::shared_ptr<const Rep> cause;
};

namespace {
// A static, so accessors can return a reference even when there is no Rep.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->summary = message;
  rep->text = std::move(message);
  return Error(std::move(rep));
}

Error Error::Coded(std::string code, std::string message, std::string details) {
  auto rep = std::make_shared<Rep>();
  rep->text = details.empty() ? message : message + ": " + details;
  rep->summary = std::move(message);
  rep->code = std::move(code);
  rep->details = std::move(details);
  return Error(std::move(rep));
}

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto rep = std::make_shared<Rep>();
  // The summary is the whole text, so SameAs on a wrapped error compares prefix and cause text
  // together.
  rep->summary = text;
  rep->text = std::move(text);
  rep->cause = cause.rep_;
  return Error(std::move(rep));
}

Error Error::WithCode(std::string code) const {
  // Copies the outermost Rep, cause included; an empty error becomes a non-empty one with an empty
  // message that carries only the code.
  auto rep = std::make_shared<Rep>(rep_ ? *rep_ : Rep{});
  rep->code = std::move(code);
  return Error(std::move(rep));
}

const std::string& Error::message() const noexcept { return rep_ ? rep_->text : Empty(); }
const std::string& Error::summary() const noexcept { return rep_ ? rep_->summary : Empty(); }
const std::string& Error::code() const noexcept { return rep_ ? rep_->code : Empty(); }
const std::string& Error::details() const noexcept { return rep_ ? rep_->details : Empty(); }

Error Error::Unwrap() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::SameAs(const Error& other) const noexcept {
  // An empty error equals only another empty error.
  if (!rep_ || !other.rep_) return !rep_ && !other.rep_;
  return rep_->summary == other.rep_->summary && rep_->code == other.rep_->code &&
         rep_->details == other.rep_->details;
}

bool Is(const Error& err, std::string_view code) {
  // Walks from the outermost link inward until Unwrap gives an empty error.
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.code() == code) return true;
  }
  return false;
}

bool Matches(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace quodra::base
