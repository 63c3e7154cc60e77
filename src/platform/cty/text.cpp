/*
 * Normalises text to NFC while passing bytes that are not valid UTF-8 through unchanged.
 * ValidSequenceLength measures one sequence from its lead byte and the allowed range of its second
 * byte. NormalizeNFC uses it to split the input into maximal valid runs, which AppendNormalizedRun
 * passes to ICU's shared NFC normalizer, and copies each invalid byte between runs as it is. A run
 * is copied unchanged when no normalizer is available or normalisation fails.
 */
#include "platform/cty/text.h"

#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>

namespace quodra::platform::cty {

std::size_t ValidSequenceLength(std::string_view s) noexcept {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    if (c == 0xED) hi = 0x9F;       // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;       // no overlong forms
    if (c == 0xF4) hi = 0x8F;       // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of `s` is invalid, e.g. "\xE2\x82" needs 3 bytes but has 2,
  // giving 0.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

namespace {

const icu::Normalizer2* NFC() {
  // The normalizer is looked up once, on the first call; a failed lookup stays null for every
  // later call.
  static const icu::Normalizer2* nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfc;
}

// Appends the NFC form of a run of valid UTF-8.
void AppendNormalizedRun(std::string& out, std::string_view run) {
  const icu::Normalizer2* nfc = NFC();
  icu::StringPiece piece(run.data(), static_cast<int32_t>(run.size()));
  UErrorCode status = U_ZERO_ERROR;
  // Runs already in NFC skip building a second string.
  if (nfc == nullptr || (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status))) {
    out.append(run);
    return;
  }
  std::string normalized;
  icu::StringByteSink<std::string> sink(&normalized);
  status = U_ZERO_ERROR;
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  // If normalisation fails, the run is kept byte for byte.
  out.append(U_SUCCESS(status) ? std::string_view(normalized) : run);
}

}  // namespace

std::string NormalizeNFC(std::string_view s) {
  // ASCII is always NFC: the common case costs one scan.
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return std::string(s);

  std::string out;
  out.reserve(s.size());
  std::size_t runStart = 0;
  while (i < s.size()) {
    std::size_t n = ValidSequenceLength(s.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    // An invalid byte ends the current run: the run is normalised first, the byte is copied raw,
    // and a new run starts after it.
    if (i > runStart) AppendNormalizedRun(out, s.substr(runStart, i - runStart));
    out.push_back(s[i]);
    ++i;
    runStart = i;
  }
  if (i > runStart) AppendNormalizedRun(out, s.substr(runStart, i - runStart));
  return out;
}

}  // namespace quodra::platform::cty
