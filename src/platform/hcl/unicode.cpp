/*
 * Classifies identifier characters, counts grapheme clusters and converts text to NFC, answering
 * pure-ASCII input by hand and calling ICU only for other text. CountGraphemes borrows a
 * per-thread character break iterator from CharacterBreaks, and each ICU failure falls back to a
 * plain answer: the byte count, or the input unchanged.
 */
#include "platform/hcl/unicode.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace quodra::platform::hcl {

bool IsIdentStart(char32_t c) {
  // Below 0x80 the ICU property is not consulted; a digit or '-' may continue a name but never
  // start one.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
}

bool IsIdentContinue(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

namespace {

// One character break iterator per thread: creating one is costly.
icu::BreakIterator* CharacterBreaks() {
  // The iterator stays null when ICU cannot create it, so each caller must check for null.
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> bi(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) bi.reset();
    return bi;
  }();
  return it.get();
}

}  // namespace

size_t CountGraphemes(std::string_view s) {
  if (IsASCII(s)) {
    // Only CR LF joins two ASCII characters into one cluster.
    size_t n = s.size();
    // For example a, CR, LF, b is four bytes holding one CR LF pair, so the count is 3.
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == '\r' && s[i + 1] == '\n') --n;
    }
    return n;
  }
  icu::BreakIterator* bi = CharacterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  if (bi == nullptr || U_FAILURE(status)) {
    if (text != nullptr) utext_close(text);
    return s.size();
  }
  // The iterator keeps a shallow clone of `text`, so it can be closed now;
  // the bytes of `s` stay alive while we iterate.
  bi->setText(text, status);
  utext_close(text);
  if (U_FAILURE(status)) return s.size();
  size_t count = 0;
  // Each next() moves to the boundary after one more cluster until DONE, so the number of calls is
  // the number of clusters.
  for (int32_t p = bi->next(); p != icu::BreakIterator::DONE; p = bi->next()) ++count;
  return count;
}

std::string NormalizeNFC(std::string_view s) {
  if (IsASCII(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (nfc->isNormalized(in, status) && U_SUCCESS(status)) return std::string(s);
  // isNormalized may leave a failure in status, and ICU calls return at once on a failed status,
  // so it is cleared before normalizing.
  status = U_ZERO_ERROR;
  icu::UnicodeString out = nfc->normalize(in, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string result;
  out.toUTF8String(result);
  return result;
}

}  // namespace quodra::platform::hcl
