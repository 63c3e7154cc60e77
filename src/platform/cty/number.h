// Number: the numeric value of the typed value library.
//
// Model. A number is a binary floating-point value with an arbitrary-length
// integer mantissa and a precision (the number of mantissa bits it is kept
// at), or positive or negative infinity. There is no NaN and no negative
// zero: an operation that would produce NaN fails instead, and zero has no
// sign. Every operation computes the exact result and rounds it once, to
// nearest with ties to even, at the precision the result carries:
//   - a number read from text (literals, conversions, JSON) has 512 bits,
//     enough for about 154 significant decimal digits; integers up to 2^512
//     are exact;
//   - a number made from a 64-bit integer has 64 bits, one made from a double
//     53 bits (exactly the double's value);
//   - sums, differences, quotients and remainders carry the larger precision
//     of their operands; a product is rounded to 512 bits and then carries
//     the larger of the operands' precisions and the bits it needs, so the
//     product of two doubles is exact.
//   - remainders are exact (x - y*trunc(x/y) without intermediate rounding).
// The text form (ToString) is the shortest plain decimal that reads back as
// the same number at its precision, so 0.1 parsed prints "0.1", one third
// prints 154 digits, and a double such as 1.4142135623730951 prints as it
// would in a 53-bit world. Magnitudes are limited to about 1e+-4932 (binary
// exponents of +-16384): larger ones become infinities, smaller ones zero.
//
// Whole numbers in the signed 64-bit range are held without allocation;
// everything else shares one immutable heap block, so copies are cheap.
// Numbers are immutable values, safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quodra::platform::cty {

class Number {
 public:
  // Mantissa bits of numbers read from text.
  static constexpr std::uint32_t kTextPrecision = 512;
  // Mantissa bits of numbers made from 64-bit integers.
  static constexpr std::uint32_t kIntPrecision = 64;
  // Mantissa bits of numbers made from doubles.
  static constexpr std::uint32_t kDoublePrecision = 53;

  // Zero (at 64 bits).
  Number() noexcept = default;

  static Number FromInt64(std::int64_t v) noexcept;
  static Number FromUint64(std::uint64_t v);
  // The exact value of `d` at 53 bits; infinities are kept. NaN has no
  // number and gives zero (callers check for NaN first).
  static Number FromDouble(double d);
  static Number Infinity(bool negative) noexcept;

  // Reads a decimal number: an optional sign, digits with an optional
  // fraction (".5" and "5." are accepted), and an optional exponent written
  // with e/E (power of ten) or p/P (power of two), or "Inf"/"inf" with an
  // optional sign. Nothing else is accepted: no blanks, underscores, hex
  // digits or NaN. Returns nothing for text that is not a number. The result
  // carries `precision` bits (512 unless asked otherwise).
  static std::optional<Number> Parse(std::string_view text, std::uint32_t precision = kTextPrecision);

  std::uint32_t precision() const noexcept { return prec_; }
  bool IsFinite() const noexcept { return kind_ == Kind::kInt || kind_ == Kind::kBig; }
  bool IsInfinity() const noexcept { return !IsFinite(); }
  // -1, 0 or +1.
  int Sign() const noexcept;
  // True for a finite whole number.
  bool IsInteger() const;

  // The value as an int64 when it is whole and in range.
  std::optional<std::int64_t> AsInt64() const;
  // Truncated toward zero; values beyond the int64 range (infinities
  // included) give the nearest limit.
  std::int64_t TruncateToInt64() const;
  // The nearest double (ties to even); beyond the double range: infinity.
  double ToDouble() const;

  // The shortest plain decimal (no exponent) that reads back as this number
  // at its precision: "42", "0.1", "-1500000000000000000000000000000",
  // "0.0000001". Infinities read "+Inf" and "-Inf".
  std::string ToString() const;

  // Arithmetic. Failures (results that would be NaN) carry these texts:
  // "can't compute sum of opposing infinities", "can't subtract infinity
  // from itself", "can't multiply zero by infinity", "can't divide zero by
  // zero or infinity by infinity", "can't use modulo with zero and infinity"
  // and "can't use modulo with infinity". Division of a non-zero number by
  // zero gives an infinity of its sign. The remainder has the sign of the
  // dividend (truncated division), and x % 0 is x.
  static base::Result<Number> Add(const Number& a, const Number& b);
  static base::Result<Number> Subtract(const Number& a, const Number& b);
  static base::Result<Number> Multiply(const Number& a, const Number& b);
  static base::Result<Number> Divide(const Number& a, const Number& b);
  static base::Result<Number> Modulo(const Number& a, const Number& b);
  Number Negate() const;
  Number Abs() const;
  // Whole numbers toward negative and positive infinity; infinities stay.
  Number Floor() const;
  Number Ceil() const;

  // Exact numeric order: -1, 0 or +1. Precision plays no part.
  static int Compare(const Number& a, const Number& b);
  friend bool operator<(const Number& a, const Number& b) { return Compare(a, b) < 0; }

  // Equality as the value library defines it: whole numbers compare
  // exactly, a whole number never equals a fraction, and two fractions are
  // equal when their decimal texts (ToString) are, so the 512-bit 0.4 read
  // from text equals the double 0.4 although their binary values differ.
  static bool Equal(const Number& a, const Number& b);
  friend bool operator==(const Number& a, const Number& b) { return Equal(a, b); }
  friend bool operator!=(const Number& a, const Number& b) { return !Equal(a, b); }

  // Implementation detail shared with number.cpp.
  struct Big;

 private:
  enum class Kind : std::uint8_t { kInt, kBig, kPosInf, kNegInf };

  static Number MakeInt(std::int64_t v, std::uint32_t prec) noexcept;

  Kind kind_ = Kind::kInt;
  std::uint32_t prec_ = kIntPrecision;
  std::int64_t int_ = 0;
  std::shared_ptr<const Big> big_;

  friend struct NumberAccess;
};

}  // namespace quodra::platform::cty
