// Reading the standard output of the quodra binary, where the run-log
// records (one JSON object per line, starting with its "time" member) are
// interleaved with what the command prints.
#pragma once

#include <string>
#include <vector>

namespace quodra::testing {

// `out` without its run-log records: each `{"time":` up to and including
// the end of its line is removed, also where a record follows text that
// did not end its line (a prompt waiting for an answer).
std::string WithoutRecords(const std::string& out);

// The "msg" members of the run-log records that start a line, in order.
std::vector<std::string> RecordMessages(const std::string& out);

// The "error" member of the last "application error" record (what a failed
// run reports), or "" when there is none.
std::string ApplicationError(const std::string& out);

}  // namespace quodra::testing
