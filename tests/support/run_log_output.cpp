/*
 * Separates the quodra binary's run-log records from the rest of its output in three ways: a plain
 * search for the record prefix, a per-line regex for messages, and JSON parsing for the
 * application error.
 */
#include "support/run_log_output.h"

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

namespace quodra::testing {

std::string WithoutRecords(const std::string& out) {
  static constexpr std::string_view kRecordStart = "{\"time\":";
  std::string text;
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = out.find(kRecordStart, pos);
    std::size_t end = start == std::string::npos ? start : out.find('\n', start);
    // A record with no newline after it, such as an unterminated last line, is kept, because the
    // loop stops before cutting it.
    if (end == std::string::npos) break;
    text.append(out, pos, start - pos);
    pos = end + 1;
  }
  text.append(out, pos);
  return text;
}

std::vector<std::string> RecordMessages(const std::string& out) {
  // Matches only INFO, WARN or ERROR lines whose msg contains no quote character; m[2] is the
  // message text still in its JSON-escaped form.
  static const std::regex record(
      R"re(^\{"time":"\d\d:\d\d:\d\d\.\d{3}","level":"(INFO|WARN|ERROR)","msg":"([^"]*)")re");
  std::vector<std::string> msgs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, record)) msgs.push_back(m[2]);
  }
  return msgs;
}

std::string ApplicationError(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  std::string error;
  while (std::getline(lines, line)) {
    // Later matches overwrite earlier ones, so the last one wins. With exceptions off, a malformed
    // line parses to a discarded value, which is_object rejects.
    if (line.rfind("{\"time\":", 0) != 0) continue;
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.value("msg", "") == "application error") {
      error = record.value("error", "");
    }
  }
  return error;
}

}  // namespace quodra::testing
