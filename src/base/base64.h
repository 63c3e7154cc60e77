// Base64 (RFC 4648) in the two forms the tool meets: the standard alphabet
// with "=" padding (JSON bytes, the configuration functions) and the URL-safe
// alphabet without padding (signed tokens and their keys).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::base {

enum class Base64Form {
  kStd,     // "A-Za-z0-9+/", "=" padding required
  kRawURL,  // "A-Za-z0-9-_", no padding ("=" is an illegal byte)
};

std::string Base64Encode(std::string_view bytes, Base64Form form = Base64Form::kStd);

// Decodes `text`; carriage returns and line feeds anywhere in it are skipped,
// and bits beyond the last whole byte are ignored. Fails with "illegal base64
// data at input byte N" at the first byte that breaks the form: a byte
// outside the alphabet, missing, misplaced or trailing padding, or a final
// group of one symbol.
Result<std::string> Base64Decode(std::string_view text, Base64Form form = Base64Form::kStd);

}  // namespace quodra::base
