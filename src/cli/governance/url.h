// A small parser for the generic URL syntax: scheme, opaque part, user
// information, host and port (IPv6 literals in square brackets), path, raw
// query and fragment. Nothing is resolved or normalised beyond lower-casing
// the scheme. Parse errors never repeat the URL, so a password in the
// user information cannot reach a message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quodra::cli::governance {

struct ParsedURL {
  std::string scheme;    // lower-cased; empty when the text has none
  std::string opaque;    // the text after "scheme:" when it does not begin with "/"
  std::string user;      // decoded user name
  std::string password;  // decoded password
  bool hasUserInfo = false;
  bool hasPassword = false;
  std::string host;      // without IPv6 brackets and port
  std::string port;      // digits only; empty when absent
  std::string path;      // decoded path
  std::string rawQuery;  // the text after "?" and before "#"
  std::string fragment;

  // The decoded value of the first occurrence of `key` in the query; ""
  // when absent.
  std::string QueryValue(std::string_view key) const;
};

// Parses `text` as a URL (absolute or relative reference).
base::Result<ParsedURL> ParseURL(std::string_view text);

// Decodes one query component: "+" is a blank, "%XY" the byte XY. A
// malformed escape fails with "invalid URL escape \"%..\"".
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace quodra::cli::governance
