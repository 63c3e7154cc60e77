/*
 * Reads JSON text one token at a time, so callers can decode straight into their own records or
 * build a base::Value only where they need one. `pos_` is the single cursor over `text_`, and
 * every method advances it. `firstFlags_` is a stack with one byte per open object or array;
 * `BeginObject`/`BeginArray` push onto it and the `NextMember`/`NextElement` call that meets the
 * closing bracket pops it. Strings are decoded into caller buffers, or into `keyScratch_`, which
 * keys and skipped strings share. Every error goes through `Fail`, which throws with the current
 * offset.
 */
#include "state/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "base/strings.h"

namespace quodra::state {

namespace {

// Nested values are read recursively: deeper nesting than this is refused
// rather than risking the stack (of any thread, in any build).
constexpr std::size_t kMaxDepth = 1000;

bool IsPlainStringByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void JsonReader::Fail(std::string_view what) const {
  // Errors raised at the end of the text lose their own message, so callers can pass an empty
  // `what` when input runs out.
  if (pos_ >= text_.size()) what = "unexpected end of JSON input";
  throw JsonDecodeError(fmt::format("{} at offset {}", what, pos_));
}

void JsonReader::SkipSpace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

char JsonReader::Peek() {
  SkipSpace();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

void JsonReader::Expect(char c) {
  // `Peek` also skips white space, so the offset in the message points at the offending byte
  // rather than at the blank before it.
  if (Peek() != c) {
    Fail(fmt::format("invalid character '{}', expected '{}'", text_[pos_], c));
  }
  ++pos_;
}

void JsonReader::ExpectLiteral(std::string_view word) {
  // Only the exact bytes are checked, with no word boundary: in "nullx" the trailing "x" is caught
  // later by `ExpectEnd` or the next `Expect`.
  if (text_.substr(pos_, word.size()) != word)
    Fail(fmt::format("invalid literal, expected {}", word));
  pos_ += word.size();
}

bool JsonReader::TryNull() {
  if (Peek() != 'n') return false;
  ExpectLiteral("null");
  return true;
}

void JsonReader::ExpectEnd() {
  SkipSpace();
  if (pos_ != text_.size()) Fail("invalid character after top-level value");
}

std::uint32_t JsonReader::ReadHex4() {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    Fail("");
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text_[pos_++];
    // Each hex digit adds four bits: "00e9" builds 0x0, 0x0, 0xE, then 0xE9.
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else
      Fail("invalid character in \\u escape");
  }
  return v;
}

void JsonReader::ReadStringInto(std::string& out) {
  ++pos_;  // the opening quote
  const std::size_t n = text_.size();
  for (;;) {
    std::size_t start = pos_;
    while (pos_ < n && IsPlainStringByte(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    out.append(text_.data() + start, pos_ - start);
    // The text ended inside the string, so the empty message becomes the end-of-input error.
    if (pos_ >= n) Fail("");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      if (++pos_ >= n) Fail("");
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = ReadHex4();
          if (r >= 0xD800 && r <= 0xDBFF) {
            // A high surrogate pairs only with an immediately following low one.
            const std::size_t save = pos_;
            if (text_.substr(pos_, 2) == "\\u") {
              pos_ += 2;
              const char32_t low = ReadHex4();
              if (low >= 0xDC00 && low <= 0xDFFF) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                pos_ = save;
                r = 0xFFFD;
              }
            } else {
              r = 0xFFFD;
            }
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            r = 0xFFFD;
          }
          base::AppendRune(out, r);
          break;
        }
        default:
          // Steps back so the reported offset names the bad escape letter.
          --pos_;
          Fail("invalid escape in string");
      }
      continue;
    }
    if (c < 0x20) Fail("invalid control character in string");
    int size = 0;
    // When decoding gives U+FFFD from one byte, that byte is replaced; otherwise the `size` input
    // bytes are copied exactly as they appear.
    const char32_t r = base::DecodeRune(text_.substr(pos_), size);
    if (r == 0xFFFD && size == 1) {
      base::AppendRune(out, 0xFFFD);
    } else {
      out.append(text_.data() + pos_, static_cast<std::size_t>(size));
    }
    pos_ += static_cast<std::size_t>(size);
  }
}

void JsonReader::ReadString(std::string& out) {
  if (Peek() != '"') Fail("expected a string");
  // `out` is cleared only after the opening quote is confirmed, so a failed call throws before
  // touching it.
  out.clear();
  ReadStringInto(out);
}

std::string_view JsonReader::ScanNumber(bool& integral) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  integral = true;
  if (pos_ < n && text_[pos_] == '-') ++pos_;
  // A leading zero ends the integer part: "012" scans as "0", and the "12" then fails at the
  // caller's next step.
  if (pos_ < n && text_[pos_] == '0') {
    ++pos_;
  } else if (pos_ < n && text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  } else {
    Fail("invalid number");
  }
  if (pos_ < n && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= n || !IsDigit(text_[pos_])) Fail("invalid number");
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(text_[pos_])) Fail("invalid number");
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  // "-0.5e+3" returns the whole text with `integral` false; the returned view points into `text_`,
  // not into a copy.
  return text_.substr(start, pos_ - start);
}

std::int64_t JsonReader::ReadInt() {
  const char c = Peek();
  if (c != '-' && !IsDigit(c)) Fail("expected an integer");
  bool integral = false;
  const std::string_view num = ScanNumber(integral);
  if (!integral) Fail(fmt::format("number {} is not an integer", num));
  std::int64_t v = 0;
  const auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  // "9223372036854775808" scans as integral but does not fit in int64, so it fails here rather
  // than being narrowed.
  if (res.ec != std::errc()) Fail(fmt::format("number {} overflows a 64-bit integer", num));
  return v;
}

double JsonReader::ReadDouble() {
  const char c = Peek();
  if (c != '-' && !IsDigit(c)) Fail("expected a number");
  bool integral = false;
  const std::string_view num = ScanNumber(integral);
  double v = 0;
  const auto res = std::from_chars(num.data(), num.data() + num.size(), v);
  if (res.ec != std::errc()) Fail(fmt::format("number {} is out of range", num));
  return v;
}

bool JsonReader::ReadBool() {
  const char c = Peek();
  if (c == 't') {
    ExpectLiteral("true");
    return true;
  }
  if (c == 'f') {
    ExpectLiteral("false");
    return false;
  }
  Fail("expected true or false");
}

void JsonReader::BeginObject() {
  if (Peek() != '{') Fail("expected an object");
  // The depth check uses the flag stack, which holds one entry per currently open container.
  if (firstFlags_.size() >= kMaxDepth) Fail("exceeded maximum nesting depth");
  ++pos_;
  firstFlags_.push_back(1);
}

bool JsonReader::NextMember(std::string_view& key) {
  const char c = Peek();
  const bool first = firstFlags_.back() != 0;
  if (c == '}') {
    ++pos_;
    firstFlags_.pop_back();
    return false;
  }
  if (first) {
    firstFlags_.back() = 0;
  } else {
    Expect(',');
  }
  // `Peek` leaves `pos_` on the opening quote, which `ReadStringInto` expects to skip.
  if (Peek() != '"') Fail("expected a member name");
  // Keys almost never hold escapes: view them in place when they do not.
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  while (i < text_.size() && IsPlainStringByte(static_cast<unsigned char>(text_[i]))) ++i;
  // The fast path applies only when the closing quote directly follows the plain bytes; keys with
  // escapes or non-ASCII bytes are decoded into `keyScratch_`.
  if (i < text_.size() && text_[i] == '"') {
    key = text_.substr(start, i - start);
    pos_ = i + 1;
  } else {
    keyScratch_.clear();
    ReadStringInto(keyScratch_);
    key = keyScratch_;
  }
  Expect(':');
  return true;
}

void JsonReader::BeginArray() {
  if (Peek() != '[') Fail("expected an array");
  if (firstFlags_.size() >= kMaxDepth) Fail("exceeded maximum nesting depth");
  ++pos_;
  firstFlags_.push_back(1);
}

bool JsonReader::NextElement() {
  const char c = Peek();
  if (c == ']') {
    ++pos_;
    firstFlags_.pop_back();
    return false;
  }
  if (firstFlags_.back() != 0) {
    firstFlags_.back() = 0;
  } else {
    Expect(',');
  }
  return true;
}

base::Value JsonReader::ReadValue() {
  switch (Peek()) {
    case '{': {
      BeginObject();
      base::Value::Map m;
      std::string_view key;
      while (NextMember(key)) {
        // The key is copied before the value is read, because a nested object would overwrite
        // `keyScratch_`, which the view may point into.
        std::string k(key);
        m.insert_or_assign(std::move(k), ReadValue());
      }
      return base::Value(std::move(m));
    }
    case '[': {
      BeginArray();
      base::Value::List l;
      while (NextElement()) l.push_back(ReadValue());
      return base::Value(std::move(l));
    }
    case '"': {
      std::string s;
      ReadStringInto(s);
      return base::Value(std::move(s));
    }
    case 't':
    case 'f':
      return base::Value(ReadBool());
    case 'n':
      ExpectLiteral("null");
      return base::Value();
    default:
      break;
  }
  const char c = text_[pos_];
  if (c != '-' && !IsDigit(c)) Fail(fmt::format("invalid character '{}' looking for a value", c));
  bool integral = false;
  const std::string_view num = ScanNumber(integral);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  if (integral) {
    std::int64_t i = 0;
    // Integral text goes to int64 first, then uint64 for non-negative values, then double:
    // "18446744073709551616" fits neither integer type and becomes a Double.
    if (std::from_chars(first, last, i).ec == std::errc()) return base::Value(i);
    std::uint64_t u = 0;
    if (num[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) return base::Value(u);
  }
  double d = 0;
  if (std::from_chars(first, last, d).ec != std::errc())
    Fail(fmt::format("number {} is out of range", num));
  return base::Value(d);
}

void JsonReader::Skip() {
  switch (Peek()) {
    case '{': {
      BeginObject();
      std::string_view key;
      while (NextMember(key)) Skip();
      return;
    }
    case '[':
      BeginArray();
      while (NextElement()) Skip();
      return;
    case '"': {
      // A skipped string is decoded into the reused scratch buffer, so no new string is allocated,
      // but its escapes and length are still checked.
      keyScratch_.clear();
      ReadStringInto(keyScratch_);
      return;
    }
    default:
      (void)ReadValue();
  }
}

}  // namespace quodra::state
