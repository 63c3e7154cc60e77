#include "cli/governance/url.h"
#include "base/hex.h"

#include <cctype>

#include "base/strings.h"

namespace quodra::cli::governance {

namespace {

using base::HexValue;

// Percent-decodes `s`; with `plusIsBlank` a "+" becomes a blank.
base::Result<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<std::size_t>(3, s.size() - i));
        return base::Error::Format("invalid URL escape \"{}\"", bad);
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Splits "host[:port]" or "[v6][:port]" into the URL's host and port.
base::Error ParseHostPort(std::string_view hostport, ParsedURL& url) {
  std::string_view host = hostport;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return base::Error::New("missing ']' in host");
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Error::New("unexpected text after ']' in host");
      port = rest.substr(1);
    }
  } else if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return base::Error::Format("invalid port \":{}\" after host", port);
    }
  }
  auto decoded = Unescape(host, false);
  if (!decoded) return decoded.error();
  url.host = std::move(*decoded);
  url.port = std::string(port);
  return {};
}

base::Error ParseUserInfo(std::string_view info, ParsedURL& url) {
  url.hasUserInfo = true;
  std::size_t colon = info.find(':');
  // Escape errors name no part of the user information: it holds the password.
  auto user = Unescape(info.substr(0, colon), false);
  if (!user) return base::Error::New("invalid escape in user information");
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = Unescape(info.substr(colon + 1), false);
    if (!password) return base::Error::New("invalid escape in user information");
    url.password = std::move(*password);
    url.hasPassword = true;
  }
  return {};
}

}  // namespace

std::string ParsedURL::QueryValue(std::string_view key) const {
  for (const std::string& pair : base::Split(rawQuery, "&")) {
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto k = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return "";
    auto v = QueryUnescape(std::string_view(pair).substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return "";
}

base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

base::Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Error::New("invalid control character in URL");
    }
  }
  ParsedURL url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, "+", "-", "." up to ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return base::Error::New("missing protocol scheme");
      url.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!url.scheme.empty() && !rest.empty() && rest.front() != '/') {
    url.opaque = std::string(rest);
    return url;
  }
  if (url.scheme.empty()) {
    // A relative reference: a colon in its first segment would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return base::Error::New("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (auto err = ParseUserInfo(authority.substr(0, at), url)) return err;
      authority = authority.substr(at + 1);
    }
    if (auto err = ParseHostPort(authority, url)) return err;
  }
  auto path = Unescape(rest, false);
  if (!path) return path.error();
  url.path = std::move(*path);
  return url;
}

}  // namespace quodra::cli::governance
