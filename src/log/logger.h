// The component logger: plain-text diagnostic lines on standard error.
//
// Every line reads "2025/09/10 06:27:35 [INFO][component] message k=v ...".
// A process-wide registry hands out one Logger per component name; the
// package-level Info/Warn/Error/Debug write through the default logger
// "quodra". Logging never fails: a line the writer refuses is lost.
// Any thread may log; each logger writes one line as one write.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace quodra::log {

// One further value of a logging call, as the pairing rule sees it: its
// default text form and whether it is a text (a text may serve as a key).
struct Arg {
  std::string text;
  bool isText = false;
};

Arg MakeArg(const base::Error& e);
Arg MakeArg(const base::Value& v);
Arg MakeArg(std::chrono::nanoseconds d);
template <typename T>
Arg MakeArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Arg{std::string(std::string_view(v)), true};
  } else if constexpr (std::is_constructible_v<base::Value, const T&>) {
    return MakeArg(base::Value(v));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return MakeArg(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else {
    return Arg{fmt::format("{}", v), false};
  }
}

// The text of a line: the message, then the further values paired as
// "key=value" (a non-text key reads "arg<index>", an unpaired last value
// "arg<index>=value"), blank-separated. The message is never a format.
std::string FormatPairs(std::string_view message, const std::vector<Arg>& args);

class Logger {
 public:
  // Use NewLogger / ForComponent; `output` must outlive the logger
  // (nullptr means standard error).
  Logger(std::string name, std::ostream* output, int level);

  template <typename... Args>
  void Info(std::string_view msg, const Args&... args) { Write("INFO", msg, {MakeArg(args)...}); }
  template <typename... Args>
  void Warn(std::string_view msg, const Args&... args) { Write("WARN", msg, {MakeArg(args)...}); }
  template <typename... Args>
  void Error(std::string_view msg, const Args&... args) { Write("ERROR", msg, {MakeArg(args)...}); }
  // Writes only with the debug switch on; with it off nothing is formatted.
  template <typename... Args>
  void Debug(std::string_view msg, const Args&... args) {
    if (!debug()) return;
    Write("DEBUG", msg, {MakeArg(args)...});
  }

  // The context-taking forms accept a context and do not use it.
  template <typename Ctx, typename... Args>
  void InfoWithContext(const Ctx&, std::string_view msg, const Args&... args) { Info(msg, args...); }
  template <typename Ctx, typename... Args>
  void WarnWithContext(const Ctx&, std::string_view msg, const Args&... args) { Warn(msg, args...); }
  template <typename Ctx, typename... Args>
  void ErrorWithContext(const Ctx&, std::string_view msg, const Args&... args) { Error(msg, args...); }
  template <typename Ctx, typename... Args>
  void DebugWithContext(const Ctx&, std::string_view msg, const Args&... args) { Debug(msg, args...); }

  void SetDebug(bool on);
  bool debug() const;
  const std::string& name() const { return name_; }

  // A logger named "<name>.<sub>" on the same output, debug when this one is;
  // registered under the dotted name.
  std::shared_ptr<Logger> WithComponent(std::string_view sub) const;

 private:
  void Write(std::string_view level, std::string_view msg, const std::vector<Arg>& args);

  std::string name_;
  std::ostream* output_;
  mutable std::mutex mu_;
  bool debugLevel_;
};

// A new logger registered under `name` (replacing any entry). Debug is on
// exactly when `level` is 1. `output` nullptr means standard error.
std::shared_ptr<Logger> NewLogger(std::string name, std::ostream* output, int level);

// The registered logger of `name`, or a new one on standard error.
std::shared_ptr<Logger> ForComponent(std::string_view name);

// The default logger "quodra".
Logger& Default();

template <typename... Args>
void Info(std::string_view msg, const Args&... args) { Default().Info(msg, args...); }
template <typename... Args>
void Warn(std::string_view msg, const Args&... args) { Default().Warn(msg, args...); }
template <typename... Args>
void Error(std::string_view msg, const Args&... args) { Default().Error(msg, args...); }
template <typename... Args>
void Debug(std::string_view msg, const Args&... args) { Default().Debug(msg, args...); }

}  // namespace quodra::log
