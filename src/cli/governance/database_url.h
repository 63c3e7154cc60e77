// Lexical checks of a database connection URL before `scan database` opens
// a connection. Nothing is resolved or contacted; the first rule broken is
// reported, and no message shows the URL's password.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/governance/url.h"

namespace quodra::cli::governance {

// Accepts the URL for the (lower-case) database type, or names the first
// rule it breaks.
base::Error validateDatabaseURL(std::string_view url, std::string_view dbType);

base::Error validateURLScheme(std::string_view scheme, std::string_view dbType);
base::Error validateHostname(std::string_view host);
base::Error validatePort(std::string_view port, std::string_view dbType);
base::Error validateQueryParameters(std::string_view rawQuery);
// "user:pw@tcp(host:port)/db" becomes "user:pw@host:port/db".
std::string convertMySQLTcpFormat(std::string_view url);
base::Error validateDatabaseSpecificURL(const ParsedURL& url, std::string_view dbType);

}  // namespace quodra::cli::governance
