#include "base/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strings.h"

namespace quodra::base {

namespace {

// Nested values are read recursively: deeper nesting than this is refused
// rather than risking the stack (of any thread, in any build).
constexpr std::size_t kMaxDepth = 1000;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
// Eight bytes at a time is only worth it where the first byte in memory is
// the lowest in the word.
constexpr bool kWordScan = std::endian::native == std::endian::little;
// The most a string's escape or character takes (an escaped surrogate pair,
// "\ud83d\ude00"): strings are read with at least this much in view.
constexpr std::ptrdiff_t kLookahead = 12;

bool IsPlainStringByte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

std::uint64_t Load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The high bit of each byte of `x` that is zero. A byte above a flagged one
// may be flagged too (a borrow), so only the lowest flag is exact.
std::uint64_t ZeroBytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighBits; }

// The end of the run of plain string bytes (printable ASCII other than '"'
// and '\\') that starts at `p`.
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes at a time. Compared as signed bytes, those below 0x20 and
  // the non-ASCII ones (0x80 and above) are both less than 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
        _mm_cmplt_epi8(x, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  if constexpr (kWordScan) {
    while (end - p >= 8) {
      const std::uint64_t x = Load8(p);
      // Bytes below 0x20, non-ASCII bytes, quotes and backslashes.
      const std::uint64_t special = (((x - kOnes * 0x20) & ~x) | x | ZeroBytes(x ^ (kOnes * '"')) |
                                     ZeroBytes(x ^ (kOnes * '\\'))) &
                                    kHighBits;
      if (special != 0) return p + (std::countr_zero(special) >> 3);
      p += 8;
    }
  }
  while (p < end && IsPlainStringByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// SkipVerbatim from the non-ASCII byte at `p` on.
[[gnu::noinline]] const char* SkipVerbatimFrom(const char* p, const char* end) {
  for (;;) {
    int size = 0;
    const char32_t r = base::DecodeRune(std::string_view(p, static_cast<std::size_t>(end - p)), size);
    if (r == 0xFFFD && size == 1) return p;  // an invalid byte
    p = SkipPlain(p + size, end);
    if (p >= end || static_cast<unsigned char>(*p) < 0x80) return p;
  }
}

// The end of the run of string bytes that are kept as they are: plain ASCII
// and well-formed UTF-8 sequences.
inline const char* SkipVerbatim(const char* p, const char* end) {
  p = SkipPlain(p, end);
  if (p >= end || static_cast<unsigned char>(*p) < 0x80) return p;
  return SkipVerbatimFrom(p, end);
}

// Unwinds the reading steps from a failure to the Try that runs them. It is
// known only here, so that nothing else catches it and it never leaves Try.
struct Unwind {
  JsonReader::Failure failure;
};

}  // namespace

JsonReader::JsonReader(Source source, std::size_t window)
    : begin_(nullptr),
      p_(nullptr),
      end_(nullptr),
      source_(std::move(source)),
      windowSize_(std::max<std::size_t>(window, 1)),
      atEnd_(false) {
  window_ = std::make_unique_for_overwrite<char[]>(windowSize_);
  begin_ = p_ = end_ = window_.get();
}

void JsonReader::Fail(std::string_view what) const {
  // (Reading in pieces, the text has ended only once the source says so.)
  if (p_ >= end_ && atEnd_) what = "unexpected end of JSON input";
  Fail(Failure{fmt::format("{} at offset {}", what, Offset()), Offset()});
}

void JsonReader::Fail(Failure failure) const { throw Unwind{std::move(failure)}; }

std::optional<JsonReader::Failure> JsonReader::Try(const std::function<void()>& steps) {
  try {
    steps();
  } catch (Unwind& unwind) {
    return std::move(unwind.failure);
  }
  return std::nullopt;
}

std::optional<JsonReader::Failure> JsonReader::Run(const Steps& steps) {
  return Try([&] { steps(*this); });
}

Error JsonReader::Read(std::string_view text, const Steps& steps) {
  auto failure = JsonReader(text).Run(steps);
  return failure ? Error::New(std::move(failure->message)) : Error();
}

Error JsonReader::Read(Source source, const Steps& steps, std::size_t window) {
  auto failure = JsonReader(std::move(source), window).Run(steps);
  return failure ? Error::New(std::move(failure->message)) : Error();
}

std::optional<JsonReader::Failure> JsonReader::ReadPiece(std::string_view piece,
                                                         std::size_t offset, const Steps& steps,
                                                         std::size_t depth) {
  JsonReader reader(piece, offset);
  reader.firstFlags_.assign(depth, 0);
  return reader.Run(steps);
}

namespace {

// Past the closing quote of the string whose text starts at `p`; nullptr
// when the text ends first.
const char* StringEnd(const char* p, const char* end) {
  for (;;) {
    if constexpr (kWordScan) {
      while (end - p >= 8) {
        const std::uint64_t x = Load8(p);
        const std::uint64_t stop = (ZeroBytes(x ^ (kOnes * '"')) | ZeroBytes(x ^ (kOnes * '\\')));
        if (stop != 0) {
          p += std::countr_zero(stop) >> 3;
          break;
        }
        p += 8;
      }
    }
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p >= end) return nullptr;
    if (*p == '"') return p + 1;
    p += 2;  // an escape: the byte after the backslash never ends the string
    if (p > end) return nullptr;
  }
}

// The bytes that matter for finding where members end.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> structural{};
  for (char c : {'"', '{', '}', '[', ']', ','}) structural[static_cast<unsigned char>(c)] = true;
  return structural;
}();

}  // namespace

std::optional<MemberRuns> SplitMembers(std::string_view text, std::size_t runBytes) {
  if (text.empty() || text[0] != '{') return std::nullopt;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + 1;
  const char* runStart = p;
  std::size_t depth = 0;
  MemberRuns out;
  for (; p < end; ++p) {
    const char c = *p;
    if (!kStructural[static_cast<unsigned char>(c)]) continue;
    switch (c) {
      case '"':
        p = StringEnd(p + 1, end);
        if (p == nullptr) return std::nullopt;
        --p;  // the loop steps past the closing quote
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) {
          if (c != '}') return std::nullopt;
          out.runs.emplace_back(runStart, static_cast<std::size_t>(p - runStart));
          out.size = static_cast<std::size_t>(p + 1 - begin);
          return out;
        }
        --depth;
        break;
      default:  // ','
        if (depth == 0 && static_cast<std::size_t>(p - runStart) >= runBytes) {
          out.runs.emplace_back(runStart, static_cast<std::size_t>(p - runStart));
          runStart = p + 1;
        }
    }
  }
  return std::nullopt;
}

bool JsonReader::Refill() {
  if (atEnd_) return false;
  const bool capturing = captureFrom_ != nullptr;
  if (capturing) captured_.append(captureFrom_, static_cast<std::size_t>(p_ - captureFrom_));
  const auto kept = static_cast<std::size_t>(end_ - p_);
  offset_ += static_cast<std::size_t>(p_ - begin_);
  if (kept > windowSize_ / 2) {
    // A string longer than half the window: make room for the rest of it.
    windowSize_ = std::max(windowSize_, kept) * 2;
    auto bigger = std::make_unique_for_overwrite<char[]>(windowSize_);
    std::memcpy(bigger.get(), p_, kept);
    window_ = std::move(bigger);
  } else if (p_ != window_.get()) {
    std::memmove(window_.get(), p_, kept);
  }
  begin_ = p_ = window_.get();
  end_ = begin_ + kept;
  if (capturing) captureFrom_ = p_;
  const std::size_t n = source_(window_.get() + kept, windowSize_ - kept);
  if (n == 0) {
    atEnd_ = true;
    return false;
  }
  end_ += n;
  return true;
}

void JsonReader::Ensure(std::size_t n) {
  while (static_cast<std::size_t>(end_ - p_) < n && Refill()) {
  }
}

void JsonReader::SkipSpaceRun() {
  for (;;) {
    if constexpr (kWordScan) {
      // Indentation comes in runs of blanks.
      while (end_ - p_ >= 8) {
        const std::uint64_t other = Load8(p_) ^ (kOnes * ' ');
        if (other != 0) {
          p_ += std::countr_zero(other) >> 3;
          break;
        }
        p_ += 8;
      }
    }
    if (p_ >= end_) {
      if (!Refill()) return;
      continue;
    }
    const char c = *p_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++p_;
  }
}

void JsonReader::Expect(char c) {
  const char got = Peek();
  if (got != c) Fail(fmt::format("invalid character '{}', expected '{}'", got, c));
  ++p_;
}

void JsonReader::ExpectLiteral(std::string_view word) {
  Ensure(word.size());
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    Fail(fmt::format("invalid literal, expected {}", word));
  }
  p_ += word.size();
}

bool JsonReader::TryConsume(char c) {
  if (Peek() != c) return false;
  ++p_;
  return true;
}

void JsonReader::BeginCapture() {
  captured_.clear();
  captureFrom_ = p_;
}

std::string_view JsonReader::EndCapture(std::string& storage, bool ahead) {
  const char* from = captureFrom_;
  const char* to = ahead ? end_ : p_;
  captureFrom_ = nullptr;
  if (!source_) return std::string_view(from, static_cast<std::size_t>(to - from));
  captured_.append(from, static_cast<std::size_t>(to - from));
  storage = std::move(captured_);
  captured_.clear();
  return storage;
}

void JsonReader::ExpectEnd() {
  SkipSpace();
  if (p_ != end_) Fail("invalid character after top-level value");
}

std::uint32_t JsonReader::ReadHex4() {
  if (end_ - p_ < 4) {
    p_ = end_;
    Fail("");
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = *p_++;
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
  ++p_;  // the opening quote
  for (;;) {
    const char* start = p_;
    p_ = SkipVerbatim(p_, end_);
    out.append(start, static_cast<std::size_t>(p_ - start));
    if (end_ - p_ < kLookahead && Refill()) continue;
    if (p_ >= end_) Fail("");
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      if (++p_ >= end_) Fail("");
      const char e = *p_++;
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
            const char* save = p_;
            if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
              p_ += 2;
              const char32_t low = ReadHex4();
              if (low >= 0xDC00 && low <= 0xDFFF) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              } else {
                p_ = save;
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
          --p_;
          Fail("invalid escape in string");
      }
      continue;
    }
    if (c < 0x20) Fail("invalid control character in string");
    // A byte that starts no well-formed UTF-8 sequence.
    base::AppendRune(out, 0xFFFD);
    ++p_;
  }
}

std::string_view JsonReader::ReadStringAt(std::string& scratch) {
  std::size_t scanned = 1;  // the opening quote
  for (;;) {
    const char* stop = SkipVerbatim(p_ + scanned, end_);
    if (stop < end_ && *stop == '"') {
      const char* start = p_ + 1;
      p_ = stop + 1;
      return std::string_view(start, static_cast<std::size_t>(stop - start));
    }
    // Stopped by an escape or a bad byte rather than by the window's end.
    if (end_ - stop >= kLookahead) break;
    scanned = static_cast<std::size_t>(stop - p_);
    if (!Refill()) break;
  }
  scratch.clear();
  ReadStringInto(scratch);
  return scratch;
}

void JsonReader::ReadString(std::string& out) {
  if (Peek() != '"') Fail("expected a string");
  out.clear();
  ReadStringInto(out);
}

std::string_view JsonReader::ReadStringView() {
  if (Peek() != '"') Fail("expected a string");
  return ReadStringAt(stringScratch_);
}

std::string_view JsonReader::ScanNumber(bool& integral) {
  // The whole number in view before its grammar is checked.
  while (!atEnd_) {
    const char* q = p_;
    while (q < end_ && IsNumberByte(*q)) ++q;
    if (q < end_ || !Refill()) break;
  }
  const char* start = p_;
  integral = true;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  } else {
    Fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) Fail("invalid number");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) Fail("invalid number");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

std::int64_t JsonReader::ReadInt() {
  const char c = Peek();
  if (c != '-' && !IsDigit(c)) Fail("expected an integer");
  bool integral = false;
  const std::string_view num = ScanNumber(integral);
  if (!integral) Fail(fmt::format("number {} is not an integer", num));
  std::int64_t v = 0;
  const auto res = std::from_chars(num.data(), num.data() + num.size(), v);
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

void JsonReader::Open(char bracket, std::string_view what) {
  if (Peek() != bracket) Fail(what);
  if (firstFlags_.size() >= kMaxDepth) Fail("exceeded maximum nesting depth");
  ++p_;
  firstFlags_.push_back(1);
}

// (Inlined: it runs before every member and element.)
[[gnu::always_inline]] inline bool JsonReader::NextItem(char bracket) {
  const char c = Peek();
  if (c == bracket) {
    ++p_;
    firstFlags_.pop_back();
    return false;
  }
  char& first = firstFlags_.back();
  if (first != 0) {
    first = 0;
    return true;
  }
  if (c != ',') Expect(',');  // fails
  ++p_;
  return true;
}

void JsonReader::BeginObject() { Open('{', "expected an object"); }

bool JsonReader::NextMember(std::string_view& key) {
  if (!NextItem('}')) return false;
  if (Peek() != '"') Fail("expected a member name");
  key = ReadStringAt(keyScratch_);
  if (p_ < end_ && *p_ == ':') {
    ++p_;
    return true;
  }
  // Looking further for the colon may move the window under the key.
  if (!atEnd_ && key.data() != keyScratch_.data()) {
    keyScratch_.assign(key);
    key = keyScratch_;
  }
  Expect(':');
  return true;
}

void JsonReader::BeginArray() { Open('[', "expected an array"); }

bool JsonReader::NextElement() { return NextItem(']'); }

void JsonReader::ReadMap(base::Value::Map& out) {
  BeginObject();
  out.clear();
  std::string_view key;
  while (NextMember(key)) {
    // Stored maps come with their keys sorted: each new key goes last, which
    // the end hint finds without a search.
    if (!source_ && Peek() == '"') {
      // A string is made in its place in the map. (Reading the whole text,
      // the key's view stays valid while the value is read.)
      const std::string_view text = ReadStringAt(stringScratch_);
      const std::size_t size = out.size();
      auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                                 std::forward_as_tuple(text));
      if (out.size() == size) it->second = base::Value(text);  // a repeated key: the last counts
      continue;
    }
    auto it = out.emplace_hint(out.end(), std::piecewise_construct, std::forward_as_tuple(key),
                               std::forward_as_tuple());
    ReadValue(it->second);
  }
}

void JsonReader::ReadList(base::Value& out) {
  BeginArray();
  const std::size_t first = elements_.size();
  while (NextElement()) {
    base::Value element;
    ReadValue(element);
    elements_.push_back(std::move(element));
  }
  const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(first);
  base::Value::List list;
  list.reserve(elements_.size() - first);
  std::move(begin, elements_.end(), std::back_inserter(list));
  elements_.erase(begin, elements_.end());
  out = base::Value(std::move(list));
}

void JsonReader::ReadValue(base::Value& out) {
  switch (Peek()) {
    case '{':
      if (!out.is_map()) out = base::Value(base::Value::Map());
      ReadMap(out.as_map());
      return;
    case '[':
      ReadList(out);
      return;
    case '"':
      out = base::Value(ReadStringAt(stringScratch_));
      return;
    case 't':
    case 'f':
      out = base::Value(ReadBool());
      return;
    case 'n':
      ExpectLiteral("null");
      out = base::Value();
      return;
    default:
      break;
  }
  if (p_ >= end_) Fail("");
  const char c = *p_;
  if (c != '-' && !IsDigit(c)) Fail(fmt::format("invalid character '{}' looking for a value", c));
  bool integral = false;
  const std::string_view num = ScanNumber(integral);
  const char* first = num.data();
  const char* last = num.data() + num.size();
  if (integral) {
    std::int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) {
      out = base::Value(i);
      return;
    }
    std::uint64_t u = 0;
    if (num[0] != '-' && std::from_chars(first, last, u).ec == std::errc()) {
      out = base::Value(u);
      return;
    }
  }
  double d = 0;
  if (std::from_chars(first, last, d).ec != std::errc())
    Fail(fmt::format("number {} is out of range", num));
  out = base::Value(d);
}

base::Value JsonReader::ReadValue() {
  base::Value v;
  ReadValue(v);
  return v;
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
    case '"':
      (void)ReadStringAt(stringScratch_);
      return;
    default:
      (void)ReadValue();
  }
}

}  // namespace quodra::base
