// What the drivers of the SQL layer share: waiting on a session's
// socket within a context, and the coded errors of the servers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/sql/sql.h"

namespace quodra::platform::sql::internal {

// Code prefixes that carry the server's own identification of a failure.
inline constexpr char kSQLStatePrefix[] = "SQLSTATE_";
inline constexpr char kMySQLErrorPrefix[] = "MYSQL_";
inline constexpr char kSQLServerErrorPrefix[] = "MSSQL_";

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

// The SQL Server batch that runs `sql` with `params` as @p1, @p2 ...:
// the text itself without values, else an sp_executesql call whose
// literals are written strictly (N'...' with quotes doubled).
base::Result<std::string> SQLServerBatch(std::string_view sql, const Params& params);

// A SQL Server cell as text: nullopt for NULL (no data); texts as sent;
// dates and times as "YYYY-MM-DD HH:MM:SS[.fraction]"; the rest in
// db-lib's own text form (numbers in decimal, bytes in hex).
std::optional<std::string> SQLServerCellText(int type, const std::uint8_t* data, int length);

}  // namespace quodra::platform::sql::internal
