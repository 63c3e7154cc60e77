#include "log/run_log.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quodra::log {

namespace {

std::atomic<RunLogger*> defaultRunLogger{nullptr};

// The local wall-clock time as "15:04:05.000".
std::string ClockText() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

}  // namespace

void RunLogger::Write(std::string_view level, std::string_view msg,
                      std::initializer_list<Attr> attrs) {
  nlohmann::ordered_json record;
  record["time"] = ClockText();
  record["level"] = std::string(level);
  record["msg"] = std::string(msg);
  for (const Attr& a : attrs) record[a.key] = base::ToJSON(a.value);
  std::string line = base::WriteJSON(record) + "\n";
  std::lock_guard lock(mu_);
  // Through std::cout by default, so that records and the commands' own
  // output on standard output stay in the order they were written.
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  out << line << std::flush;
}

RunLogger* DefaultRunLogger() { return defaultRunLogger.load(); }
void SetDefaultRunLogger(RunLogger* logger) { defaultRunLogger.store(logger); }

}  // namespace quodra::log
