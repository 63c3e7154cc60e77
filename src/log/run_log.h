// The run log: one JSON object per record and line on standard output,
// {"time":"14:03:07.125","level":"INFO","msg":"...", attributes in order}.
// Records below INFO are dropped. Every command constructor receives it.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace quodra::log {

// One attribute of a record. Errors are written as their message.
struct Attr {
  Attr(std::string k, base::Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const base::Error& e) : key(std::move(k)), value(e.message()) {}
  std::string key;
  base::Value value;
};

class RunLogger {
 public:
  // `out` must outlive the logger; nullptr means standard output.
  explicit RunLogger(std::ostream* out = nullptr) : out_(out) {}

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write("INFO", msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write("WARN", msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Write("ERROR", msg, attrs); }
  // Debug records are below the minimum level and are dropped.
  void Debug(std::string_view, std::initializer_list<Attr> = {}) {}

 private:
  void Write(std::string_view level, std::string_view msg, std::initializer_list<Attr> attrs);

  std::ostream* out_;
  std::mutex mu_;
};

// The process-wide default run log (installed by the entry point); nullptr
// until then. Code that logs through the default checks for it.
RunLogger* DefaultRunLogger();
void SetDefaultRunLogger(RunLogger* logger);

}  // namespace quodra::log
