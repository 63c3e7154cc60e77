#include "base/crc32.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quodra::base {

namespace {

#if defined(__x86_64__)

#define QUODRA_CLMUL __attribute__((target("pclmul,sse4.1")))

QUODRA_CLMUL inline __m128i Load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x times the two powers of x in `keys` (one per half of x), added to `next`.
QUODRA_CLMUL inline __m128i FoldInto(__m128i x, __m128i keys, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, keys, 0x00), _mm_clmulepi64_si128(x, keys, 0x11)), next);
}

// The CRC register (not inverted) after `size` bytes at `p`, folded four
// lanes of sixteen bytes at a time with carry-less multiplication and
// reduced by Barrett's method. `size` is at least 64 and a multiple of 16.
// The constants are powers of x modulo the polynomial, bit-reflected:
// x^(4*128+32) and x^(4*128-32) fold four lanes ahead, x^(128+32) and
// x^(128-32) one lane, x^64 takes 96 bits to 64, and the polynomial with
// its quotient floor(x^64 / P) reduce the last 64 bits to 32.
QUODRA_CLMUL std::uint32_t Fold(std::uint32_t crc, const unsigned char* p, std::size_t size) {
  const __m128i fourLanes = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i oneLane = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  const __m128i to64 = _mm_set_epi64x(0, 0x163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += 64;
  size -= 64;
  for (; size >= 64; p += 64, size -= 64) {
    x0 = FoldInto(x0, fourLanes, Load(p));
    x1 = FoldInto(x1, fourLanes, Load(p + 16));
    x2 = FoldInto(x2, fourLanes, Load(p + 32));
    x3 = FoldInto(x3, fourLanes, Load(p + 48));
  }
  x0 = FoldInto(x0, oneLane, x1);
  x0 = FoldInto(x0, oneLane, x2);
  x0 = FoldInto(x0, oneLane, x3);
  for (; size >= 16; p += 16, size -= 16) x0 = FoldInto(x0, oneLane, Load(p));
  // 128 bits to 96, then to 64.
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, oneLane, 0x10));
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, low32), to64, 0x00));
  // 64 bits to 32.
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

#undef QUODRA_CLMUL

bool CanFold() {
  // The processor's features are read first: a call made before main
  // would otherwise find them not yet read.
  static const bool can =
      (__builtin_cpu_init(), __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1"));
  return can;
}

#endif

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
  // (zlib answers 0 for a null pointer whatever the check so far.)
  if (size == 0) return crc;
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  if (size >= 64 && CanFold()) {
    const std::size_t folded = size & ~std::size_t{15};
    crc = ~Fold(~crc, p, folded);
    p += folded;
    size -= folded;
  }
#endif
  return static_cast<std::uint32_t>(crc32_z(crc, p, size));
}

}  // namespace quodra::base
