/*
 * Turns a tool-configuration file into a tree of base::Value whose map keys are lower-cased at
 * every depth. ReadConfigFile chooses a parser by the lower-cased extension, reads the whole file
 * and passes its text to one of four parsers. The JSON, TOML and YAML parsers let their library
 * build a document and then convert it recursively, counting depth against kMaxDepth. The dotenv
 * parser scans lines itself and builds nested maps from dotted keys. Every parser turns library
 * exceptions into Error values that carry a position and a reason, and ReadConfigFile prefixes the
 * path.
 */
#include "config/config_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/convert.h"

namespace quodra::config {

using base::Error;
using base::Result;
using base::Value;

namespace {

// Deep enough for any real configuration, shallow enough that the recursive
// conversions below cannot exhaust the stack.
constexpr int kMaxDepth = 200;

Error TooDeep() { return Error::Format("settings nested deeper than {} levels", kMaxDepth); }

// Stores `value` under the lower-cased `key`; a later key replaces an earlier
// one that differs only in letter case.
void PutMember(Value::Map& map, std::string_view key, Value value) {
  // Used by all three tree converters. Because ordered_json iterates in file order, JSON
  // {"Port":1,"port":2} yields port=2.
  map.insert_or_assign(base::ToLowerASCII(key), std::move(value));
}

// ---- JSON ----

Result<Value> FromJSON(const nlohmann::ordered_json& j, int depth) {
  // The root object is depth 0, so a value nested 201 levels below it fails the whole parse
  // instead of being dropped.
  if (depth > kMaxDepth) return TooDeep();
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      Value::Map map;
      for (const auto& [key, member] : j.items()) {
        QUODRA_ASSIGN_OR_RETURN(Value v, FromJSON(member, depth + 1));
        PutMember(map, key, std::move(v));
      }
      return Value(std::move(map));
    }
    case nlohmann::ordered_json::value_t::array: {
      Value::List list;
      for (const auto& item : j) {
        QUODRA_ASSIGN_OR_RETURN(Value v, FromJSON(item, depth + 1));
        list.push_back(std::move(v));
      }
      return Value(std::move(list));
    }
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // Unsigned values that fit in int64 are stored as int64, so 5 becomes int64 like any other
    // integer; only values above INT64_MAX, such as 18446744073709551615, stay uint64.
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      if (u <= std::uint64_t(INT64_MAX)) return Value(std::int64_t(u));
      return Value(u);
    }
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    // JSON null, and any other kind not listed, becomes an empty Value.
    default: return Value();
  }
}

// nlohmann's messages end in "; last read: '...'", which repeats the file's
// text; only the position and the reason are kept.
std::string JSONReason(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  if (auto pos = what.find("] "); pos != std::string::npos && what.front() == '[')
    what.erase(0, pos + 2);
  if (auto pos = what.find("; last read:"); pos != std::string::npos) what.erase(pos);
  return what;
}

Result<Value> ParseJSON(const std::string& text, const std::string&) {
  try {
    auto j = nlohmann::ordered_json::parse(text);
    // A top-level array or scalar is rejected before conversion, so a successful result is always
    // a map.
    if (!j.is_object()) return Error::New("the top level is not a JSON object");
    return FromJSON(j, 0);
  } catch (const nlohmann::json::parse_error& e) {
    return Error::Format("invalid JSON: {}", JSONReason(e));
  } catch (const std::exception& e) {
    return Error::Format("invalid JSON: {}", e.what());
  }
}

// ---- TOML ----

template <typename T>
std::string StreamText(const T& v) {
  // Uses toml++'s stream operator, which writes dates and times in their TOML text form.
  std::ostringstream out;
  out << v;
  return out.str();
}

Result<Value> FromTOML(const toml::node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  switch (node.type()) {
    case toml::node_type::table: {
      Value::Map map;
      for (const auto& [key, member] : *node.as_table()) {
        QUODRA_ASSIGN_OR_RETURN(Value v, FromTOML(member, depth + 1));
        PutMember(map, key.str(), std::move(v));
      }
      return Value(std::move(map));
    }
    case toml::node_type::array: {
      Value::List list;
      for (const auto& item : *node.as_array()) {
        QUODRA_ASSIGN_OR_RETURN(Value v, FromTOML(item, depth + 1));
        list.push_back(std::move(v));
      }
      return Value(std::move(list));
    }
    case toml::node_type::string: return Value(node.as_string()->get());
    case toml::node_type::integer: return Value(node.as_integer()->get());
    case toml::node_type::floating_point: return Value(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value(node.as_boolean()->get());
    case toml::node_type::date: return Value(StreamText(node.as_date()->get()));
    case toml::node_type::time: return Value(StreamText(node.as_time()->get()));
    case toml::node_type::date_time: return Value(StreamText(node.as_date_time()->get()));
    default: return Value();
  }
}

Result<Value> ParseTOML(const std::string& text, const std::string& path) {
  try {
    // The path is passed as the source name for the parser's diagnostics. Any syntax error arrives
    // as the toml::parse_error caught below.
    toml::table table = toml::parse(text, path);
    return FromTOML(table, 0);
  } catch (const toml::parse_error& e) {
    // toml++ positions are already 1-based, so unlike the YAML branch no +1 is added.
    const auto& at = e.source().begin;
    return Error::Format("invalid TOML at line {}, column {}: {}", at.line, at.column,
                         e.description());
  } catch (const std::exception& e) {
    return Error::Format("invalid TOML: {}", e.what());
  }
}

// ---- YAML ----

bool IsYAMLNull(std::string_view s) {
  // An empty plain scalar, as in "key:" with nothing after it, also reads as null.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A plain (unquoted) scalar takes the type its text reads as, following the
// YAML 1.2 core schema; integers use the same rules as every other integer
// text of the configuration.
Value ResolvePlainScalar(const std::string& s) {
  if (IsYAMLNull(s)) return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  // Integers are tried before floats, so "10" becomes an integer and only text that ParseIntText
  // rejects goes on to the float checks.
  if (auto i = ParseIntText(s)) return Value(*i);
  std::string_view body = s;
  // The sign is stripped only for the checks that follow; strtod below still parses the full text,
  // sign included.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return Value(s[0] == '-' ? -HUGE_VAL : HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::nan(""));
  // Numbers in decimal or exponent form: digits, at most one point, an
  // optional exponent. strtod alone would also take "inf", hex floats and
  // blanks, which YAML reads as text.
  bool digits = false, point = false, exponent = false;
  // Traces: "1.5e-3" passes (the '-' after 'e' is skipped) and strtod yields 0.0015. "1e" and
  // "1e+" return text because nothing follows the exponent marker. ".5" gives 0.5, and a lone "."
  // has no digits and stays text.
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits && !exponent && i + 1 < body.size()) {
      exponent = true;
      if (body[i + 1] == '+' || body[i + 1] == '-') ++i;
      if (i + 1 >= body.size()) return Value(s);
    } else {
      return Value(s);
    }
  }
  if (!digits) return Value(s);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // An overflowing value such as "1e999" sets ERANGE and is kept as text rather than becoming
  // infinity.
  if (end != s.c_str() + s.size() || errno == ERANGE) return Value(s);
  return Value(d);
}

Result<Value> FromYAML(const YAML::Node& node, int depth) {
  if (depth > kMaxDepth) return TooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& member : node) {
        // A complex key such as "? [a, b]" cannot become a map key. yaml-cpp marks are 0-based,
        // hence the +1.
        if (!member.first.IsScalar())
          return Error::Format("line {}: a map key is not a plain value", member.first.Mark().line + 1);
        QUODRA_ASSIGN_OR_RETURN(Value v, FromYAML(member.second, depth + 1));
        PutMember(map, member.first.Scalar(), std::move(v));
      }
      return Value(std::move(map));
    }
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const auto& item : node) {
        QUODRA_ASSIGN_OR_RETURN(Value v, FromYAML(item, depth + 1));
        list.push_back(std::move(v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Scalar:
      // "?" marks a plain scalar without an explicit tag; quoted and block
      // scalars, and explicit tags, stay text.
      if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
      return Value(node.Scalar());
    default: return Value();
  }
}

Result<Value> ParseYAML(const std::string& text, const std::string&) {
  try {
    YAML::Node root = YAML::Load(text);
    // An empty YAML document loads as no settings instead of failing. Empty JSON text, by
    // contrast, is a parse error.
    if (root.IsNull()) return Value(Value::Map{});
    if (!root.IsMap()) return Error::New("the top level is not a YAML mapping");
    return FromYAML(root, 0);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error::Format("invalid YAML: {}", e.msg);
    // yaml-cpp lines and columns are 0-based and are reported 1-based.
    return Error::Format("invalid YAML at line {}, column {}: {}", e.mark.line + 1,
                         e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    return Error::Format("invalid YAML: {}", e.what());
  }
}

// ---- dotenv ----

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The value part of one line: blank-trimmed; a double-quoted value with
// \n \r \t \" \\ escapes, a single-quoted value taken literally, or an
// unquoted value that ends at a " #" comment.
Result<std::string> DotenvValue(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty()) return std::string();
  char quote = raw[0];
  if (quote != '"' && quote != '\'') {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // '#' starts a comment only at the start of the value or after a blank: "a#b" stays "a#b",
      // while "a #b" becomes "a".
      if (raw[i] == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t'))
        return std::string(base::TrimSpace(raw.substr(0, i)));
    }
    return std::string(raw);
  }
  std::string out;
  std::size_t i = 1;
  // Single-quoted values take no escapes, so a backslash stays as written. In double quotes an
  // unknown escape such as \x keeps both characters.
  for (; i < raw.size() && raw[i] != quote; ++i) {
    if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
      char next = raw[++i];
      switch (next) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        default: out += '\\'; out += next; break;
      }
      continue;
    }
    out += raw[i];
  }
  // The loop reached the end of the line without finding the closing quote.
  if (i >= raw.size()) return Error::New("the quoted value is not closed");
  std::string_view rest = base::TrimSpace(raw.substr(i + 1));
  // After the closing quote only blanks or a comment may follow: 'a' # note is accepted, while
  // 'a'b fails.
  if (!rest.empty() && rest[0] != '#') return Error::New("text follows the quoted value");
  return out;
}

// Puts `value` at the dotted `key` of `root`, making the maps on the way.
Error PutPath(Value::Map& root, std::string_view key, std::string value) {
  // ParseDotenv has already rejected empty segments, so every part here is non-empty.
  std::vector<std::string> parts = base::Split(base::ToLowerASCII(key), ".");
  Value::Map* map = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto [it, inserted] = map->try_emplace(parts[i], Value::Map{});
    // Example: "a=1" followed by "a.b=2" fails with "key a.b conflicts with the value of a",
    // because a already holds text.
    if (!it->second.is_map()) {
      return Error::Format("key {} conflicts with the value of {}", key,
                           base::Join({parts.begin(), parts.begin() + i + 1}, "."));
    }
    map = &it->second.as_map();
  }
  auto found = map->find(parts.back());
  // The reverse order, "a.b=2" then "a=1", fails here. Assigning the same leaf twice just keeps
  // the later value.
  if (found != map->end() && found->second.is_map())
    return Error::Format("key {} conflicts with the keys beneath it", key);
  map->insert_or_assign(parts.back(), Value(std::move(value)));
  // An empty Error means success; ParseDotenv tests the result as a condition.
  return Error();
}

Result<Value> ParseDotenv(const std::string& text, const std::string&) {
  Value::Map root;
  std::vector<std::string> lines = base::Split(text, "\n");
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = base::TrimSpace(lines[n]);
    if (line.empty() || line[0] == '#') continue;
    // A leading "export" keyword, as written in shell files, is dropped before the key is read.
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t")
      line = base::TrimSpace(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return Error::Format("line {}: expected a key=value line", n + 1);
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    // Rejecting leading, trailing and doubled dots ensures PutPath never creates an empty key
    // segment.
    bool validKey = !key.empty() && key.front() != '.' && key.back() != '.' &&
                    key.find("..") == std::string_view::npos;
    for (char c : key) validKey = validKey && IsKeyChar(c);
    if (!validKey) return Error::Format("line {}: invalid key", n + 1);
    auto value = DotenvValue(line.substr(eq + 1));
    if (!value.ok()) return Error::Wrapf(value.error(), "line {}", n + 1);
    if (Error err = PutPath(root, key, std::move(*value))) return Error::Wrapf(err, "line {}", n + 1);
  }
  return Value(std::move(root));
}

}  // namespace

std::string FileExtension(std::string_view path) {
  auto slash = path.rfind('/');
  // Only '/' separates elements, so "conf.d/settings" has no extension.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  // A name like ".env" gives ".env" because its only dot is at position 0.
  return std::string(last.substr(dot));
}

Result<Value> ReadConfigFile(const std::string& path) {
  // Case is ignored, so "CONFIG.YML" is read as YAML.
  std::string ext = base::ToLowerASCII(FileExtension(path));
  Result<Value> (*parse)(const std::string& text, const std::string& path) = nullptr;
  if (ext == ".json") {
    parse = ParseJSON;
  } else if (ext == ".toml") {
    parse = ParseTOML;
  } else if (ext == ".yaml" || ext == ".yml") {
    parse = ParseYAML;
  } else if (ext == ".env" || ext == ".dotenv") {
    parse = ParseDotenv;
  } else {
    // The extension is checked before reading, so an unsupported type fails without touching the
    // file. The message quotes only the extension.
    return Error::Format(
        "{}: unsupported config file type {} (use .json, .toml, .yaml, .yml, .env or .dotenv)",
        path, base::Quote(ext));
  }
  QUODRA_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  auto tree = parse(text, path);
  // The path is prefixed to the parser's message, which already gives the position and reason.
  if (!tree.ok()) return Error::Wrap(tree.error(), path);
  return tree;
}

}  // namespace quodra::config
