#include "log/run_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>

#include "base/json.h"
#include "base/redact.h"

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
  const base::Value time(ClockText());
  const base::Value levelText(level);
  const base::Value message(base::Redact(msg));
  // Members in the order their keys first appear; a repeated key keeps its
  // place and takes the last value.
  std::vector<std::pair<std::string_view, const base::Value*>> members{
      {"time", &time}, {"level", &levelText}, {"msg", &message}};
  members.reserve(members.size() + attrs.size());
  // Texts are shown with the registered secrets hidden.
  std::vector<base::Value> redacted;
  redacted.reserve(attrs.size());
  for (const Attr& a : attrs) {
    const base::Value* value = &a.value;
    if (value->is_string()) value = &redacted.emplace_back(base::Redact(value->as_string()));
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const auto& m) { return m.first == a.key; });
    if (same != members.end()) {
      same->second = value;
    } else {
      members.emplace_back(a.key, value);
    }
  }
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : members) {
    w.Key(key);
    w.Write(*value);
  }
  w.EndObject();
  std::string line = std::move(w.text());
  line += '\n';
  std::lock_guard lock(mu_);
  // Through std::cout by default, so that records and the commands' own
  // output on standard output stay in the order they were written.
  std::ostream& out = out_ != nullptr ? *out_ : std::cout;
  out << line << std::flush;
}

RunLogger* DefaultRunLogger() { return defaultRunLogger.load(); }
void SetDefaultRunLogger(RunLogger* logger) { defaultRunLogger.store(logger); }

}  // namespace quodra::log
