/*
 * Shared helpers for the standard-library functions: building Function and Parameter records,
 * reading a whole-number argument, and handling UTF-8 text. GraphemeBoundaries splits text into
 * valid UTF-8 runs and hands each run to a per-thread ICU character break iterator, treating each
 * invalid byte as a cluster of its own. CodePointLength, DecodeCodePoint and AppendCodePoint step
 * over, decode and encode single code points. QuoteRune renders one code point as a quoted
 * character, escaping it when it is not printable.
 */
#include <memory>

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "hcl/functions/stdlib_internal.h"
#include "platform/cty/text.h"

namespace quodra::hcl::functions::stdlib_detail {

using base::Error;

Function MakeFunction(std::vector<Parameter> params, platform::cty::TypeRule type,
                      platform::cty::Implementation impl, std::optional<Parameter> varParam) {
  FunctionSpec spec;
  spec.params = std::move(params);
  spec.varParam = std::move(varParam);
  spec.type = std::move(type);
  spec.impl = std::move(impl);
  return Function(std::move(spec));
}

Parameter Param(std::string name, Type type, bool allowNull, bool allowUnknown, bool allowDynamicType) {
  Parameter p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.allowNull = allowNull;
  p.allowUnknown = allowUnknown;
  p.allowDynamicType = allowDynamicType;
  return p;
}

base::Result<std::int64_t> WholeNumber(const Value& v) {
  // AsInt64 gives nothing for fractions and for values outside the int64 range, so both of those
  // fall through to the error.
  if (auto i = v.AsNumber().AsInt64()) return *i;
  return Error::New("value must be a whole number, between -9223372036854775808 and 9223372036854775807");
}

namespace {

// One character break iterator per thread: creating one loads rule data.
icu::BreakIterator* CharacterBreaks() {
  // Being thread_local, each thread gets its own iterator, because setText stores per-text state
  // in it. If creation fails, the pointer is left null, and the caller checks for that.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return it.get();
}

// Appends the cluster starts of the valid UTF-8 run s[begin, end).
void AppendRunBoundaries(std::string_view s, std::size_t begin, std::size_t end, std::vector<std::size_t>& out) {
  icu::BreakIterator* breaks = CharacterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  if (breaks != nullptr) {
    // The UText covers only the run, so the boundaries ICU reports are offsets from begin.
    utext_openUTF8(&text, s.data() + begin, static_cast<int64_t>(end - begin), &status);
  }
  if (breaks == nullptr || U_FAILURE(status)) {
    // Without segmentation data every code point is a cluster.
    for (std::size_t i = begin; i < end; i += CodePointLength(s.substr(i))) out.push_back(i);
    return;
  }
  breaks->setText(&text, status);
  for (int32_t b = breaks->first(); b != icu::BreakIterator::DONE; b = breaks->next()) {
    // The run's own end is skipped because the next run, the next invalid byte or the final push
    // adds it. Example: for "ab\xFF", this run yields 0 and 1, the invalid byte adds 2, and the
    // end adds 3.
    if (static_cast<std::size_t>(b) < end - begin) out.push_back(begin + static_cast<std::size_t>(b));
  }
  utext_close(&text);
}

}  // namespace

std::vector<std::size_t> GraphemeBoundaries(std::string_view s) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t runEnd = i;
    while (runEnd < s.size()) {
      std::size_t n = platform::cty::ValidSequenceLength(s.substr(runEnd));
      if (n == 0) break;
      runEnd += n;
    }
    if (runEnd > i) {
      AppendRunBoundaries(s, i, runEnd, out);
      i = runEnd;
    } else {
      out.push_back(i++);  // a byte outside valid UTF-8
    }
  }
  // The closing s.size() lets callers count clusters as size()-1 and cut text at bounds[k]. An
  // empty string gives {0}.
  out.push_back(s.size());
  return out;
}

std::size_t CodePointLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  std::size_t n = platform::cty::ValidSequenceLength(s);
  // An invalid or truncated sequence counts as one byte, so scanning past bad bytes still
  // progresses.
  return n == 0 ? 1 : n;
}

char32_t DecodeCodePoint(std::string_view s) noexcept {
  std::size_t n = platform::cty::ValidSequenceLength(s);
  // Each sequence length strips its lead-byte marker bits. Example: C3 A9 gives (0x03 << 6) | 0x29
  // = 0xE9.
  if (n == 0) return 0xFFFD;
  auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The byte count follows the value range. Example: 0xE9 is below 0x800, so it gives two bytes, C3
// A9.
void AppendCodePoint(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string QuoteRune(char32_t c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // Beyond ASCII, letters, marks, numbers, punctuation and symbols count as printable. In ASCII,
  // only space through '~' do.
  constexpr uint32_t kPrintable = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  if (c == ' ' || (c >= 0x80 && (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0) ||
      (c > ' ' && c < 0x7F)) {
    std::string out = "'";
    AppendCodePoint(out, c);
    out += '\'';
    return out;
  }
  if (c < 0x80) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(c));
  if (c < 0x10000) return fmt::format("'\\u{:04x}'", static_cast<unsigned>(c));
  return fmt::format("'\\U{:08x}'", static_cast<unsigned>(c));
}

}  // namespace quodra::hcl::functions::stdlib_detail
