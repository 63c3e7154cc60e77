// Regular-expression functions: the first match ("regex") and every match
// ("regexall") of an RE2 pattern. A pattern without capture groups gives
// the matched text, one with unnamed groups a tuple of the captures, one
// with named groups an object keyed by group name; mixing both kinds is an
// error. Named groups may be written (?P<name>...) or (?<name>...).
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/large_buffer.h"
#include "hcl/functions/stdlib_internal.h"

namespace quodra::hcl::functions::stdlib_detail {

namespace {

using base::Error;
using platform::cty::ArgumentError;

// Rewrites (?<name> as (?P<name>, the only spelling RE2 knows, leaving
// escapes, \Q...\E quotes and bracket expressions alone. Refuses \C (any
// single byte), which could cut a character in half.
base::Result<std::string> TranslatePattern(std::string_view p) {
  const Error anyByte = Error::New("invalid regexp pattern: invalid escape sequence in \\C");
  std::string out;
  out.reserve(p.size() + 8);
  std::size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'Q') {
      std::size_t end = p.find("\\E", i + 2);
      std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
      out.append(p.substr(i, stop - i));
      i = stop;
    } else if (c == '\\') {
      if (p.substr(i, 2) == "\\C") return anyByte;
      out.append(p.substr(i, 2));
      i += 2;
    } else if (c == '[') {
      // A bracket expression: a ']' right after '[' or '[^' is a member, as
      // are [:class:] names; escapes hide the next character.
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          if (p.substr(j, 2) == "\\C") return anyByte;
          j += 2;
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          std::size_t close = p.find(":]", j + 2);
          j = close == std::string_view::npos ? j + 1 : close + 2;
        } else {
          ++j;
        }
      }
      std::size_t stop = std::min(p.size(), j + 1);
      out.append(p.substr(i, stop - i));
      i = stop;
    } else if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out.append("(?P<");
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string_view ErrorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return {};
  }
}

// A compiled pattern and the shape of one match's result.
struct Pattern {
  std::unique_ptr<RE2> re;
  Type resultType;
  std::vector<std::string> groupNames;  // by group number - 1; empty for unnamed groups
};

base::Result<Pattern> Compile(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto translated = TranslatePattern(text);
  if (!translated.ok()) return translated.error();
  Pattern p;
  p.re = std::make_unique<RE2>(*translated, options);
  if (!p.re->ok()) {
    std::string_view what = ErrorCodeText(p.re->error_code());
    if (what.empty()) return Error::Format("error parsing pattern: {}", p.re->error());
    return Error::Format("invalid regexp pattern: {} in {}", what, p.re->error_arg());
  }
  int groups = p.re->NumberOfCapturingGroups();
  p.groupNames.assign(static_cast<std::size_t>(groups), "");
  for (const auto& [index, name] : p.re->CapturingGroupNames()) p.groupNames[static_cast<std::size_t>(index - 1)] = name;
  // Counted by group: a name may be used by several groups.
  std::size_t named = p.re->CapturingGroupNames().size();
  std::size_t unnamed = static_cast<std::size_t>(groups) - named;
  if (groups == 0) {
    p.resultType = Type::String();
  } else if (named > 0 && unnamed > 0) {
    return Error::New("invalid regexp pattern: cannot mix both named and unnamed capture groups");
  } else if (unnamed > 0) {
    p.resultType = Type::Tuple(std::vector<Type>(unnamed, Type::String()));
  } else {
    std::vector<std::pair<std::string, Type>> attributes;
    for (const auto& name : p.groupNames) attributes.emplace_back(name, Type::String());
    p.resultType = Type::Object(std::move(attributes));
  }
  return p;
}

// The result of one match: the matched text, or the captures as a tuple or
// object, with a null text for a group that took no part.
Value MatchResult(const Pattern& p, const std::vector<re2::StringPiece>& groups) {
  auto text = [](const re2::StringPiece& g) {
    return g.data() == nullptr ? Value::Null(Type::String()) : Value::StringVal(std::string_view(g.data(), g.size()));
  };
  if (p.resultType == Type::String()) return text(groups[0]);
  if (p.resultType.IsTuple()) {
    Value::Elements captures;
    for (std::size_t i = 1; i < groups.size(); ++i) captures.push_back(text(groups[i]));
    return Value::TupleVal(std::move(captures));
  }
  Value::Entries captures;
  for (std::size_t i = 1; i < groups.size(); ++i) captures.emplace_back(p.groupNames[i - 1], text(groups[i]));
  return Value::ObjectVal(std::move(captures));
}

// Finds the leftmost match at or after `from`; the text before `from`
// still counts as context for anchors and word boundaries.
bool MatchFrom(const Pattern& p, std::string_view s, std::size_t from, std::vector<re2::StringPiece>& groups) {
  groups.assign(p.groupNames.size() + 1, re2::StringPiece());
  return p.re->Match(re2::StringPiece(s.data(), s.size()), from, s.size(), RE2::UNANCHORED, groups.data(),
                     static_cast<int>(groups.size()));
}

// The pattern argument's compiled form, or the error tied to it.
Outcome<Type> PatternType(const Value& pattern) {
  auto p = Compile(pattern.AsString());
  if (!p.ok()) return ArgumentError(0, p.error());
  return p->resultType;
}

std::vector<Parameter> RegexParams() { return {Param("pattern", Type::String()), Param("string", Type::String())}; }

Function Regex() {
  return MakeFunction(
      RegexParams(),
      [](const std::vector<Value>& args) -> Outcome<Type> {
        if (!args[0].IsKnown()) return Type::Dynamic();
        return PatternType(args[0]);
      },
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        auto p = Compile(args[0].AsString());
        if (!p.ok()) return ArgumentError(0, p.error());
        std::string_view s = args[1].AsString();
        std::vector<re2::StringPiece> groups;
        if (!MatchFrom(*p, s, 0, groups)) return Error::New("pattern did not match any part of the given string");
        return MatchResult(*p, groups);
      });
}

Function RegexAll() {
  return MakeFunction(
      RegexParams(),
      [](const std::vector<Value>& args) -> Outcome<Type> {
        if (!args[0].IsKnown()) return Type::List(Type::Dynamic());
        auto element = PatternType(args[0]);
        if (!element.ok()) return element.error();
        return Type::List(element.value());
      },
      [](const std::vector<Value>& args, const Type& resultType) -> Outcome<Value> {
        auto p = Compile(args[0].AsString());
        if (!p.ok()) return ArgumentError(0, p.error());
        std::string_view s = args[1].AsString();
        Value::Elements matches;
        std::vector<re2::StringPiece> groups;
        // Successive non-overlapping matches; an empty match right where
        // the previous match ended does not count.
        std::size_t pos = 0;
        std::optional<std::size_t> previousEnd;
        while (pos <= s.size() && MatchFrom(*p, s, pos, groups)) {
          auto start = static_cast<std::size_t>(groups[0].data() - s.data());
          std::size_t end = start + groups[0].size();
          bool accept = true;
          if (end == pos) {
            if (previousEnd && start == *previousEnd) accept = false;
            pos += pos < s.size() ? CodePointLength(s.substr(pos)) : 1;
          } else {
            pos = end;
          }
          previousEnd = end;
          if (accept) base::AppendLarge(matches, MatchResult(*p, groups));
        }
        if (matches.empty()) return Value::EmptyList(resultType.ElementType());
        return Value::ListVal(std::move(matches));
      });
}

}  // namespace

const std::vector<NamedFunction>& RegexFunctions() {
  static const std::vector<NamedFunction> functions = {{"regex", Regex}, {"regexall", RegexAll}};
  return functions;
}

}  // namespace quodra::hcl::functions::stdlib_detail
