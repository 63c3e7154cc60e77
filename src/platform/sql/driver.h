// What the three drivers of the SQL layer share: waiting on a session's
// socket within a context, and the coded errors of the servers.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quodra::platform::sql::internal {

// Code prefixes that carry the server's own identification of a failure.
inline constexpr char kSQLStatePrefix[] = "SQLSTATE_";
inline constexpr char kMySQLErrorPrefix[] = "MYSQL_";

// Waits until `fd` is readable (`read`) and/or writable (`write`), or the
// context ends (its error is returned). `timeoutMs` >= 0 also ends the
// wait, successfully, after that long.
base::Error WaitSocket(const base::Context& ctx, int fd, bool read, bool write, int timeoutMs = -1);

// The failure of statement `index` (from 1) of a text of `count`
// statements (0: not known): "statement N failed: cause" when there are
// several or N > 1; marked
// partial (IsPartialScript) when earlier statements may have taken effect.
base::Error StatementFailed(int index, int count, const base::Error& cause, bool partial);

// A server failure: `message`, coded with the prefix and the server's code.
base::Error ServerError(std::string_view prefix, std::string_view code, std::string message);

}  // namespace quodra::platform::sql::internal
