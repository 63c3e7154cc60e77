// Text functions: case mapping, substrings by grapheme cluster, replacing,
// splitting and joining, trimming, indenting, title case and reversal.
#include <algorithm>

#include <unicode/uchar.h>

#include "hcl/functions/stdlib_internal.h"
#include "platform/cty/text.h"

namespace quodra::hcl::functions::stdlib_detail {

namespace {

using base::Error;
using platform::cty::ArgumentError;
using platform::cty::StaticReturnType;

// Maps every code point of `s` through `map`; bytes outside valid UTF-8
// become U+FFFD.
template <typename Map>
std::string MapCodePoints(std::string_view s, Map map) {
  // Each invalid byte decodes to U+FFFD, which takes three bytes, so the output can grow past the
  // reserved size.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    AppendCodePoint(out, map(DecodeCodePoint(s.substr(i))));
    // The step length comes from the same position as the decode, so an invalid byte advances by
    // one and yields one U+FFFD.
    i += CodePointLength(s.substr(i));
  }
  return out;
}

// A function of one text giving a text.
Function TextToText(std::string (*transform)(std::string_view), bool allowDynamicType) {
  return MakeFunction({Param("str", Type::String(), false, false, allowDynamicType)}, StaticReturnType(Type::String()),
                      [transform](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
                        return Value::StringVal(transform(args[0].AsString()));
                      });
}

Function Upper() {
  return TextToText(
      [](std::string_view s) {
        // u_toupper maps one code point to one code point, so a character whose full uppercase
        // form has several code points stays as it is.
        return MapCodePoints(s, [](char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); });
      },
      true);
}

Function Lower() {
  return TextToText(
      [](std::string_view s) {
        return MapCodePoints(s, [](char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); });
      },
      true);
}

Function Substr() {
  return MakeFunction(
      {Param("str", Type::String(), false, false, true), Param("offset", Type::Number(), false, false, true),
       Param("length", Type::Number(), false, false, true)},
      StaticReturnType(Type::String()), [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        const std::string& s = args[0].AsString();
        auto offset = WholeNumber(args[1]);
        if (!offset.ok()) return offset.error();
        auto length = WholeNumber(args[2]);
        if (!length.ok()) return length.error();
        std::vector<std::size_t> bounds = GraphemeBoundaries(s);
        // The boundaries end with s.size(), so their count minus one is the number of clusters;
        // empty text gives zero clusters.
        auto clusters = static_cast<std::int64_t>(bounds.size() - 1);
        std::int64_t start = *offset;
        // A negative offset counts back from the end and is clamped at zero: with 5 clusters, -3
        // starts at 2 and -10 starts at 0.
        if (start < 0) start = std::max<std::int64_t>(0, start + clusters);
        if (start >= clusters || *length == 0) return Value::StringVal("");
        // A negative length, or one running past the end, takes the rest; substr("hello", 1, 3)
        // gives byte range 1 to 4, "ell".
        std::int64_t end = (*length < 0 || *length >= clusters - start) ? clusters : start + *length;
        return Value::StringVal(std::string_view(s).substr(bounds[start], bounds[end] - bounds[start]));
      });
}

Function Replace() {
  return MakeFunction(
      {Param("str", Type::String()), Param("substr", Type::String()), Param("replace", Type::String())},
      StaticReturnType(Type::String()), [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        std::string_view s = args[0].AsString();
        std::string_view from = args[1].AsString();
        const std::string& to = args[2].AsString();
        std::string out;
        // An empty search text matches before each code point and at the end, so replace("ab", "",
        // "-") gives "-a-b-".
        if (from.empty()) {
          // An empty text occurs before every character and at the end.
          for (std::size_t i = 0; i < s.size();) {
            std::size_t n = CodePointLength(s.substr(i));
            out += to;
            out += s.substr(i, n);
            i += n;
            // The size is checked on every step, so an oversized result fails before it grows any
            // further.
            if (out.size() > platform::cty::kMaxValueWeight) return platform::cty::ResultTooLarge();
          }
          out += to;
          return Value::StringVal(out);
        }
        std::size_t pos = 0;
        // Matches do not overlap and the search resumes after each one, so replace("aaa", "aa",
        // "b") gives "ba".
        for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
          out += s.substr(pos, hit - pos);
          out += to;
          if (out.size() > platform::cty::kMaxValueWeight) return platform::cty::ResultTooLarge();
        }
        out += s.substr(pos);
        return Value::StringVal(out);
      });
}

Function Split() {
  return MakeFunction(
      {Param("separator", Type::String()), Param("str", Type::String())}, StaticReturnType(Type::List(Type::String())),
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        std::string_view sep = args[0].AsString();
        std::string_view s = args[1].AsString();
        Value::Elements pieces;
        // Empty text yields one empty element whatever the separator is.
        if (s.empty()) {
          pieces.push_back(Value::StringVal(""));
        } else if (sep.empty()) {
          // An empty separator splits by code point, not by grapheme cluster, so a combining mark
          // becomes its own piece.
          for (std::size_t i = 0; i < s.size();) {
            std::size_t n = CodePointLength(s.substr(i));
            pieces.push_back(Value::StringVal(s.substr(i, n)));
            i += n;
          }
        } else {
          std::size_t pos = 0;
          // Adjacent separators give empty pieces: split(",", "a,,b") gives ["a", "", "b"], and a
          // trailing separator gives a trailing "".
          for (std::size_t hit; (hit = s.find(sep, pos)) != std::string_view::npos; pos = hit + sep.size()) {
            pieces.push_back(Value::StringVal(s.substr(pos, hit - pos)));
          }
          pieces.push_back(Value::StringVal(s.substr(pos)));
        }
        return Value::ListVal(std::move(pieces));
      });
}

Function Join() {
  return MakeFunction(
      {Param("separator", Type::String())}, StaticReturnType(Type::String()),
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        // Argument 0 is the separator, so fewer than two arguments means that no list was given.
        if (args.size() < 2) return Error::New("at least one list is required");
        for (std::size_t j = 1; j < args.size(); ++j) {
          // Any list that is not wholly known makes the whole result unknown, before nulls or
          // sizes are looked at.
          if (!args[j].IsWhollyKnown()) return Value::Unknown(Type::String());
        }
        const std::string& sep = args[0].AsString();
        std::string out;
        bool first = true;
        for (std::size_t j = 1; j < args.size(); ++j) {
          const auto& elements = args[j].AsElements();
          for (std::size_t i = 0; i < elements.size(); ++i) {
            if (elements[i].IsNull()) {
              if (args.size() > 2) {
                return ArgumentError(
                    j, Error::Format("element {} of list {} is null; cannot concatenate null values", i, j));
              }
              return ArgumentError(j, Error::Format("element {} is null; cannot concatenate null values", i));
            }
            // The separator goes only between elements actually written, so join("-", ["a"], [],
            // ["b"]) gives "a-b".
            if (!first) out += sep;
            out += elements[i].AsString();
            first = false;
            if (out.size() > platform::cty::kMaxValueWeight) return platform::cty::ResultTooLarge();
          }
        }
        return Value::StringVal(out);
      },
      Param("lists", Type::List(Type::String())));
}

bool IsSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  // Trimming from the front stops at a byte that starts no valid sequence, so invalid bytes are
  // never trimmed.
  while (begin < s.size() && platform::cty::ValidSequenceLength(s.substr(begin)) > 0 &&
         IsSpace(DecodeCodePoint(s.substr(begin)))) {
    begin += CodePointLength(s.substr(begin));
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::string_view last = s.substr(start, end - start);
    // Only a candidate that is exactly one valid sequence and also white space is removed;
    // anything else ends the trim.
    if (platform::cty::ValidSequenceLength(last) != last.size() || !IsSpace(DecodeCodePoint(last))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

Function Trim() { return TextToText(TrimSpace, false); }

// trimprefix and trimsuffix.
Function TrimAffix(const char* affixName, bool prefix) {
  return MakeFunction({Param("str", Type::String()), Param(affixName, Type::String())}, StaticReturnType(Type::String()),
                      [prefix](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
                        std::string_view s = args[0].AsString();
                        std::string_view affix = args[1].AsString();
                        // substr clamps to the text, so an affix longer than the text simply fails
                        // the comparison.
                        if (prefix && s.substr(0, affix.size()) == affix) s.remove_prefix(affix.size());
                        // The size test must come first, because a longer suffix would make the
                        // start offset wrap around.
                        if (!prefix && s.size() >= affix.size() && s.substr(s.size() - affix.size()) == affix) {
                          s.remove_suffix(affix.size());
                        }
                        return Value::StringVal(s);
                      });
}

Function Chomp() {
  return TextToText(
      [](std::string_view s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
        // Every trailing run of \n and \r goes, so "a\r\n\n" becomes "a".
        return std::string(s);
      },
      false);
}

Function Indent() {
  return MakeFunction(
      {Param("spaces", Type::Number()), Param("str", Type::String())}, StaticReturnType(Type::String()),
      [](const std::vector<Value>& args, const Type&) -> Outcome<Value> {
        auto spaces = WholeNumber(args[0]);
        if (!spaces.ok()) return spaces.error();
        if (*spaces < 0) return ArgumentError(0, Error::New("must not be negative"));
        if (*spaces > kMaxPadding) return ArgumentError(0, Error::Format("must be at most {}", kMaxPadding));
        // The padding follows each newline, so the first line is not indented: indent(2, "a\nb")
        // gives "a\n  b".
        std::string pad = "\n" + std::string(static_cast<std::size_t>(*spaces), ' ');
        std::string out;
        // Scanning bytes is enough, because the byte '\n' never occurs inside a multi-byte UTF-8
        // sequence.
        for (char c : args[1].AsString()) {
          if (c == '\n') {
            out += pad;
          } else {
            out += c;
          }
        }
        return Value::StringVal(out);
      });
}

// Whether a word starts after `c`: after white space and after every ASCII
// character other than letters, digits and underscore.
bool IsWordSeparator(char32_t c) {
  if (c < 0x80) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_');
  }
  auto u = static_cast<UChar32>(c);
  // Outside ASCII, letters and digits never separate words, and only white space does, so
  // non-ASCII punctuation does not start a word.
  if (u_isalpha(u) || u_isdigit(u)) return false;
  return u_isUWhiteSpace(u);
}

Function Title() {
  return TextToText(
      [](std::string_view s) {
        // Starting from a space makes the first code point count as the start of a word.
        char32_t previous = ' ';
        return MapCodePoints(s, [&previous](char32_t c) {
          // Only the first letter of a word is mapped; the letters after it are left as they are,
          // so "hELLO wORLD" gives "HELLO WORLD".
          char32_t mapped = IsWordSeparator(previous) ? static_cast<char32_t>(u_totitle(static_cast<UChar32>(c))) : c;
          previous = c;
          return mapped;
        });
      },
      false);
}

Function Reverse() {
  return TextToText(
      [](std::string_view s) {
        std::vector<std::size_t> bounds = GraphemeBoundaries(s);
        std::string out;
        out.reserve(s.size());
        // Whole clusters are copied from back to front, so combining marks stay with their base;
        // empty text has boundaries {0} and the loop does not run.
        for (std::size_t i = bounds.size() - 1; i > 0; --i) out += s.substr(bounds[i - 1], bounds[i] - bounds[i - 1]);
        return out;
      },
      true);
}

}  // namespace

const std::vector<NamedFunction>& StringFunctions() {
  // The table is built once; trim and trimspace are registered with the same builder.
  static const std::vector<NamedFunction> functions = {
      {"upper", Upper},
      {"lower", Lower},
      {"substr", Substr},
      {"replace", Replace},
      {"split", Split},
      {"join", Join},
      {"trim", Trim},
      {"trimprefix", [] { return TrimAffix("prefix", true); }},
      {"trimsuffix", [] { return TrimAffix("suffix", false); }},
      {"trimspace", Trim},
      {"chomp", Chomp},
      {"indent", Indent},
      {"title", Title},
      {"reverse", Reverse},
  };
  return functions;
}

}  // namespace quodra::hcl::functions::stdlib_detail
