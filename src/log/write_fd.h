// Writing a whole line to a file descriptor, retrying short writes and
// interruptions. Failures are ignored: a log line the writer refuses is lost.
#pragma once

#include <string_view>

namespace quodra::log {

void WriteFd(int fd, std::string_view data);

}  // namespace quodra::log
