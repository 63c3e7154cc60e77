/*
 * Keeps a process-wide registry of named loggers behind a shared mutex and formats each diagnostic
 * line. ForComponent looks a name up under a shared lock and falls back to NewLogger, which
 * registers under an exclusive lock and replaces any entry. The component loggers and the default
 * logger are created during static initialisation. Write takes the logger's own mutex, drops DEBUG
 * lines unless its switch is on, and redacts the paired text. It then sends the dated line to the
 * given stream, or to standard error when there is none.
 */
#include "log/logger.h"

#include <unistd.h>

#include <ctime>
#include <map>
#include <shared_mutex>

#include "base/duration.h"
#include "base/format.h"
#include "log/write_fd.h"
#include "base/redact.h"

namespace quodra::log {

namespace {

// The std::less<> comparator lets find() take a string_view without building a std::string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  std::shared_ptr<Logger> defaultLogger;
};

// A function-local static is built on first call, so loggers can register from other static
// initialisers before this file's globals exist.
Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

// The package-level loggers, created before the entry point runs so that
// lookups by these names always find the same logger. Default() also makes
// sure of them, for code that logs from another static initialiser.
Logger* PackageLoggers() {
  static Logger* const defaultLogger = [] {
    for (const char* name :
         {"parser", "lexer", "ast", "generator", "expr", "dml", "hcl", "formatter",
          "database.provider", "database.dynamodb", "database.postgresql", "database.mysql",
          "database.mssql", "database.sqlite", "database.mongodb", "streaming.provider",
          "streaming.kafka", "streaming.pulsar", "etl.provider", "etl.airbyte", "etl.dbt"}) {
      ForComponent(name);
    }
    // Taking the lock only after NewLogger returns is needed because NewLogger locks the same
    // non-recursive mutex. The defaultLogger field keeps a shared owner, so the returned raw
    // pointer stays valid even if a later NewLogger("quodra") replaces the map entry.
    auto def = NewLogger("quodra", nullptr, 0);
    std::unique_lock lock(GetRegistry().mu);
    GetRegistry().defaultLogger = def;
    return def.get();
  }();
  return defaultLogger;
}
// Forces the loggers into existence while this file's statics initialise, not on first use.
[[maybe_unused]] Logger* const packageLoggers = PackageLoggers();

std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The prefix "YYYY/MM/DD HH:MM:SS " is 20 characters plus the terminator, well inside 32.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

Arg MakeArg(const base::Error& e) { return Arg{base::FormatValue(e), false}; }
// Only string values are marked as text, so only they can stand as keys in FormatPairs.
Arg MakeArg(const base::Value& v) { return Arg{base::FormatValue(v), v.is_string()}; }
Arg MakeArg(std::chrono::nanoseconds d) { return Arg{base::FormatDuration(d), false}; }

// Example: with args "user" (text), 42 and 7, i=0 gives " user=42". At i=2, i+1 equals the size 3,
// giving " arg2=7". The result is "msg user=42 arg2=7". A non-text key such as 5 followed by "x"
// gives " arg0=x".
std::string FormatPairs(std::string_view message, const std::vector<Arg>& args) {
  std::string out(message);
  if (args.empty()) return out;
  for (size_t i = 0; i < args.size(); i += 2) {
    out += ' ';
    if (i + 1 == args.size()) {
      out += fmt::format("arg{}={}", i, args[i].text);
      break;
    }
    if (args[i].isText) {
      out += args[i].text;
    } else {
      out += fmt::format("arg{}", i);
    }
    out += '=';
    out += args[i + 1].text;
  }
  return out;
}

// Debug is on only when level is exactly 1; 0, 2 or any other value leave it off.
Logger::Logger(std::string name, std::ostream* output, int level)
    : name_(std::move(name)), output_(output), debugLevel_(level == 1) {}

void Logger::SetDebug(bool on) {
  std::lock_guard lock(mu_);
  debugLevel_ = on;
}

bool Logger::debug() const {
  std::lock_guard lock(mu_);
  return debugLevel_;
}

void Logger::Write(std::string_view level, std::string_view msg, const std::vector<Arg>& args) {
  std::lock_guard lock(mu_);
  // The switch is checked again under the lock because SetDebug may turn it off between Debug's
  // unlocked check and this point.
  if (level == "DEBUG" && !debugLevel_) return;
  std::string line = DatePrefix();
  // Redaction runs over the whole paired text, so keys and values are masked alike.
  line += fmt::format("[{}][{}] {}\n", level, name_, base::Redact(FormatPairs(msg, args)));
  if (output_ == nullptr) {
    WriteFd(STDERR_FILENO, line);
  } else {
    output_->write(line.data(), static_cast<std::streamsize>(line.size()));
    output_->flush();
  }
}

std::shared_ptr<Logger> Logger::WithComponent(std::string_view sub) const {
  // The debug switch is copied once; a later SetDebug on either logger does not reach the other.
  return NewLogger(name_ + "." + std::string(sub), output_, debug() ? 1 : 0);
}

std::shared_ptr<Logger> NewLogger(std::string name, std::ostream* output, int level) {
  auto logger = std::make_shared<Logger>(name, output, level);
  auto& reg = GetRegistry();
  std::unique_lock lock(reg.mu);
  reg.loggers[std::move(name)] = logger;
  return logger;
}

std::shared_ptr<Logger> ForComponent(std::string_view name) {
  auto& reg = GetRegistry();
  {
    // The shared lock is released before NewLogger takes the exclusive one. Two callers missing at
    // once may each create a logger; the later registration stays in the map.
    std::shared_lock lock(reg.mu);
    auto it = reg.loggers.find(name);
    if (it != reg.loggers.end()) return it->second;
  }
  return NewLogger(std::string(name), nullptr, 0);
}

Logger& Default() { return *PackageLoggers(); }

}  // namespace quodra::log
