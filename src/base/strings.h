// Small string helpers the standard library lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quodra::base {

// Splits at every occurrence of `sep` (non-empty); "" gives one empty
// element, as Go's strings.Split does.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// `s` with every occurrence of `from` (non-empty) replaced by `to`, left to
// right; replaced text is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// ASCII case mapping; other bytes are kept.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// sets `size` to the bytes it used; an invalid or truncated sequence (or an
// encoded surrogate or overlong form) gives U+FFFD with size 1. Empty input
// gives U+FFFD with size 0.
char32_t DecodeRune(std::string_view s, int& size);
// Appends the UTF-8 encoding of `r` (U+FFFD for surrogates and values past
// U+10FFFF).
void AppendRune(std::string& out, char32_t r);
// The number of code points in `s` (each invalid byte counts as one).
std::size_t RuneCount(std::string_view s);

}  // namespace quodra::base
