#include "platform/cty/number.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>

namespace quodra::platform::cty {

using boost::multiprecision::cpp_int;
using base::Error;
using base::Result;

// A finite non-zero number outside the int64 fast path: (-1)^negative *
// mant * 2^exp, with mant odd (trailing zero bits moved into exp).
struct Number::Big {
  bool negative = false;
  cpp_int mant;
  std::int64_t exp = 0;
};

namespace {

// Binary exponents (of the position just above the most significant bit)
// are limited to +-16384, the range of IEEE quadruple precision: about
// 1e+-4932. Beyond it a number becomes an infinity, below it zero. The
// bound keeps every decimal text of a number within a few thousand digits,
// so no input can make printing a number take seconds or gigabytes.
constexpr std::int64_t kMaxTopExp = 16384;
constexpr std::int64_t kMinTopExp = -16384;

// Significant digits read from text beyond this many only mark that
// something follows (a sticky digit), which bounds the cost of reading.
constexpr std::size_t kMaxSignificantDigits = 20000;

// Decimal exponents up to this size are converted exactly when reading text;
// larger ones (far outside any realistic configuration) go through a
// rounded power of five, as precise as the 64 guard bits allow.
constexpr std::int64_t kExactDecimalExponent = 5000;

// An exact signed value mant * 2^exp (mant >= 0; zero when mant == 0).
struct Exact {
  bool negative = false;
  cpp_int mant;
  std::int64_t exp = 0;
};

std::int64_t BitLength(const cpp_int& m) {
  return m == 0 ? 0 : static_cast<std::int64_t>(boost::multiprecision::msb(m)) + 1;
}

int BitLength64(std::uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

std::uint64_t Magnitude(std::int64_t v) {
  return v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
}

// Bits between the highest and the lowest set bit of |v|, both included.
std::uint32_t SignificantBits(std::int64_t v) {
  if (v == 0) return 0;
  std::uint64_t m = Magnitude(v);
  return static_cast<std::uint32_t>(BitLength64(m) - __builtin_ctzll(m));
}

// Whether the int64 `v` is representable with `prec` significant bits.
bool FitsPrecision(std::int64_t v, std::uint32_t prec) { return SignificantBits(v) <= prec; }

// Rounds mant to at most `prec` bits, ties to even, adjusting exp.
void RoundToPrecision(cpp_int& mant, std::int64_t& exp, std::uint32_t prec) {
  std::int64_t n = BitLength(mant);
  if (n <= static_cast<std::int64_t>(prec)) return;
  auto shift = static_cast<unsigned>(n - prec);
  bool roundBit = boost::multiprecision::bit_test(mant, shift - 1);
  bool lowerBits = roundBit && shift >= 2 && boost::multiprecision::lsb(mant) < shift - 1;
  bool keptOdd = boost::multiprecision::bit_test(mant, shift);
  mant >>= shift;
  exp += shift;
  if (roundBit && (lowerBits || keptOdd)) {
    mant += 1;
    if (BitLength(mant) > static_cast<std::int64_t>(prec)) {
      mant >>= 1;
      exp += 1;
    }
  }
}

// Moves trailing zero bits of a non-zero mant into exp.
void StripTrailingZeros(cpp_int& mant, std::int64_t& exp) {
  if (mant == 0) return;
  unsigned tz = boost::multiprecision::lsb(mant);
  if (tz > 0) {
    mant >>= tz;
    exp += tz;
  }
}

Exact ExactFromInt(std::int64_t v) {
  Exact e;
  e.negative = v < 0;
  e.mant = Magnitude(v);
  return e;
}

// mant / den * 2^exp rounded to `prec` bits (den > 0, mant >= 0).
Exact DivideRounded(bool negative, const cpp_int& num, const cpp_int& den, std::int64_t exp,
                    std::uint32_t prec) {
  std::int64_t shift = std::max<std::int64_t>(0, prec + 3 + BitLength(den) - BitLength(num));
  cpp_int q, rem;
  boost::multiprecision::divide_qr(cpp_int(num << static_cast<unsigned>(shift)), den, q, rem);
  if (rem != 0) {
    q <<= 1;
    q += 1;  // the low bit is free after the shift
    shift += 1;
  }
  std::int64_t e = exp - shift;
  RoundToPrecision(q, e, prec);
  return Exact{negative, std::move(q), e};
}

// 5^k, exactly for small k and rounded to `prec` bits (in r.mant * 2^r.exp)
// otherwise.
Exact PowerOfFive(std::int64_t k, std::uint32_t prec) {
  Exact r;
  if (k <= kExactDecimalExponent) {
    r.mant = boost::multiprecision::pow(cpp_int(5), static_cast<unsigned>(k));
    return r;
  }
  Exact base;
  base.mant = 5;
  r.mant = 1;
  std::uint64_t e = static_cast<std::uint64_t>(k);
  while (e > 0) {
    if (e & 1) {
      r.mant *= base.mant;
      r.exp += base.exp;
      RoundToPrecision(r.mant, r.exp, prec);
    }
    e >>= 1;
    if (e > 0) {
      base.mant *= base.mant;
      base.exp *= 2;
      RoundToPrecision(base.mant, base.exp, prec);
    }
  }
  return r;
}

// Decimal digits of an exact non-negative value: value = 0.digits * 10^dp,
// digits without leading or trailing zeros (empty for zero).
struct Decimal {
  std::string digits;
  std::int64_t dp = 0;
};

cpp_int PowerOfTen(std::int64_t k) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(k)); }

// The shortest decimal inside the interval mant*2^exp +- 2^exp (bounds
// included when `inclusive`), nearest to mant*2^exp where several digit
// strings of that length qualify (ties to even). Digits are generated one at
// a time from exact ratios (the free-format method of Steele, White, Burger
// and Dybvig), so short results such as 0.1 cost only a few steps.
Decimal ShortestDigits(const cpp_int& mant, std::int64_t exp, bool inclusive) {
  cpp_int r, s, gap;
  if (exp >= 0) {
    r = mant << static_cast<unsigned>(exp);
    s = 1;
    gap = cpp_int(1) << static_cast<unsigned>(exp);
  } else {
    r = mant;
    s = cpp_int(1) << static_cast<unsigned>(-exp);
    gap = 1;
  }
  // Scale so that (r + gap) / s lies in [0.1, 1): the first digit comes next.
  auto estimate = static_cast<std::int64_t>(
      std::ceil(static_cast<double>(BitLength(mant) + exp) * 0.30102999566398120 - 1e-9));
  if (estimate >= 0) {
    s *= PowerOfTen(estimate);
  } else {
    cpp_int scale = PowerOfTen(-estimate);
    r *= scale;
    gap *= scale;
  }
  std::int64_t k = estimate;
  auto tooHigh = [&] { return inclusive ? r + gap >= s : r + gap > s; };
  while (tooHigh()) {
    s *= 10;
    ++k;
  }
  while (!(inclusive ? (r + gap) * 10 >= s : (r + gap) * 10 > s)) {
    r *= 10;
    gap *= 10;
    --k;
  }
  Decimal d;
  d.dp = k;
  for (;;) {
    r *= 10;
    gap *= 10;
    cpp_int q;
    boost::multiprecision::divide_qr(cpp_int(r), s, q, r);
    int digit = static_cast<int>(q);
    bool low = inclusive ? r <= gap : r < gap;
    bool high = inclusive ? r + gap >= s : r + gap > s;
    if (!low && !high) {
      d.digits.push_back(static_cast<char>('0' + digit));
      continue;
    }
    if (low && high) {
      cpp_int twice = r * 2;
      if (twice > s || (twice == s && (digit & 1) != 0)) ++digit;
    } else if (high) {
      ++digit;
    }
    // A final digit of 10 carries into the digits before it.
    while (digit == 10) {
      if (d.digits.empty()) {
        d.digits.assign(1, '1');
        d.dp += 1;
        digit = -1;
        break;
      }
      digit = d.digits.back() - '0' + 1;
      d.digits.pop_back();
    }
    if (digit >= 0) d.digits.push_back(static_cast<char>('0' + digit));
    break;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  std::size_t lead = 0;
  while (lead < d.digits.size() && d.digits[lead] == '0') ++lead;
  d.digits.erase(0, lead);
  d.dp -= static_cast<std::int64_t>(lead);
  return d;
}

std::string PlainDecimal(bool negative, const Decimal& d) {
  if (d.digits.empty()) return "0";
  std::string out;
  if (negative) out.push_back('-');
  auto nd = static_cast<std::int64_t>(d.digits.size());
  if (d.dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.dp), '0');
    out += d.digits;
  } else if (d.dp >= nd) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.dp));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.dp), std::string::npos);
  }
  return out;
}

Error NaNError(const char* what) { return Error::New(what); }

}  // namespace

// Conversions between Number and Exact, kept inside this file.
struct NumberAccess {
  static Exact ToExact(const Number& n) {
    if (n.kind_ == Number::Kind::kInt) return ExactFromInt(n.int_);
    Exact e;
    e.negative = n.big_->negative;
    e.mant = n.big_->mant;
    e.exp = n.big_->exp;
    return e;
  }

  // Rounds to `prec` and picks the representation.
  static Number FromExact(Exact e, std::uint32_t prec) {
    if (e.mant == 0) return Number::MakeInt(0, prec);
    RoundToPrecision(e.mant, e.exp, prec);
    StripTrailingZeros(e.mant, e.exp);
    std::int64_t bits = BitLength(e.mant);
    std::int64_t top = e.exp + bits;
    if (top > kMaxTopExp) return WithPrecision(Number::Infinity(e.negative), prec);
    if (top < kMinTopExp) return Number::MakeInt(0, prec);
    if (e.exp >= 0 && top <= 63) {
      auto v = static_cast<std::int64_t>(static_cast<std::uint64_t>(e.mant) << e.exp);
      return Number::MakeInt(e.negative ? -v : v, prec);
    }
    if (e.negative && e.exp == 63 && e.mant == 1) {
      return Number::MakeInt(std::numeric_limits<std::int64_t>::min(), prec);
    }
    Number n;
    n.kind_ = Number::Kind::kBig;
    n.prec_ = prec;
    auto big = std::make_shared<Number::Big>();
    big->negative = e.negative;
    big->mant = std::move(e.mant);
    big->exp = e.exp;
    n.big_ = std::move(big);
    return n;
  }

  static Number WithPrecision(Number n, std::uint32_t prec) {
    n.prec_ = prec;
    return n;
  }

  static bool IsInt(const Number& n) { return n.kind_ == Number::Kind::kInt; }
  static std::int64_t Int(const Number& n) { return n.int_; }
  static bool IsPosInf(const Number& n) { return n.kind_ == Number::Kind::kPosInf; }
  static bool IsNegInf(const Number& n) { return n.kind_ == Number::Kind::kNegInf; }
};

Number Number::MakeInt(std::int64_t v, std::uint32_t prec) noexcept {
  Number n;
  n.kind_ = Kind::kInt;
  n.prec_ = prec;
  n.int_ = v;
  return n;
}

Number Number::FromInt64(std::int64_t v) noexcept { return MakeInt(v, kIntPrecision); }

Number Number::FromUint64(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return MakeInt(static_cast<std::int64_t>(v), kIntPrecision);
  }
  Exact e;
  e.mant = v;
  return NumberAccess::FromExact(std::move(e), kIntPrecision);
}

Number Number::FromDouble(double d) {
  if (std::isnan(d)) return MakeInt(0, kDoublePrecision);
  if (std::isinf(d)) return NumberAccess::WithPrecision(Infinity(d < 0), kDoublePrecision);
  if (d == 0) return MakeInt(0, kDoublePrecision);
  int exp2 = 0;
  double frac = std::frexp(std::fabs(d), &exp2);
  Exact e;
  e.negative = d < 0;
  e.mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  e.exp = exp2 - 53;
  return NumberAccess::FromExact(std::move(e), kDoublePrecision);
}

Number Number::Infinity(bool negative) noexcept {
  Number n;
  n.kind_ = negative ? Kind::kNegInf : Kind::kPosInf;
  n.prec_ = kTextPrecision;
  return n;
}

std::optional<Number> Number::Parse(std::string_view s, std::uint32_t precision) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string_view rest = s.substr(i);
  if (rest == "Inf" || rest == "inf") {
    return NumberAccess::WithPrecision(Infinity(negative), precision);
  }
  std::string digits;  // significant digits, leading zeros dropped
  std::int64_t fracDigits = 0;
  bool anyDigit = false;
  bool seenPoint = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      if (!digits.empty() || c != '0') digits.push_back(c);
      if (seenPoint) ++fracDigits;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return std::nullopt;
  std::int64_t exp10 = 0;
  std::int64_t exp2 = 0;
  if (i < s.size()) {
    char marker = s[i++];
    if (marker != 'e' && marker != 'E' && marker != 'p' && marker != 'P') return std::nullopt;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
      if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    if (expNegative) value = -value;
    if (marker == 'e' || marker == 'E') {
      exp10 = value;
    } else {
      exp2 = value;
    }
  }
  if (digits.empty()) return MakeInt(0, precision);
  if (digits.size() > kMaxSignificantDigits) {
    // Digits this far down cannot change the rounded result except as a
    // "something follows" marker: keep a sticky 1 in their place.
    std::size_t dropped = digits.size() - kMaxSignificantDigits;
    bool tail = digits.find_first_not_of('0', kMaxSignificantDigits) != std::string::npos;
    digits.resize(kMaxSignificantDigits);
    digits.push_back(tail ? '1' : '0');
    fracDigits -= static_cast<std::int64_t>(dropped) - 1;
  }

  // value = D * 10^decExp * 2^exp2
  std::int64_t decExp = exp10 - fracDigits;
  auto nd = static_cast<std::int64_t>(digits.size());
  // log2 bounds of the value, generous by a few bits.
  double lowLog2 = static_cast<double>(nd - 1 + decExp) * 3.321928094887362 + static_cast<double>(exp2);
  double highLog2 = static_cast<double>(nd + decExp) * 3.321928094887362 + static_cast<double>(exp2);
  if (lowLog2 > static_cast<double>(kMaxTopExp) + 8) {
    return NumberAccess::WithPrecision(Infinity(negative), precision);
  }
  if (highLog2 < static_cast<double>(kMinTopExp) - 8) return MakeInt(0, precision);

  cpp_int d;
  for (std::size_t pos = 0; pos < digits.size(); pos += 18) {
    std::size_t len = std::min<std::size_t>(18, digits.size() - pos);
    std::uint64_t chunk = 0;
    for (std::size_t k = 0; k < len; ++k) chunk = chunk * 10 + static_cast<unsigned>(digits[pos + k] - '0');
    std::uint64_t scale = 1;
    for (std::size_t k = 0; k < len; ++k) scale *= 10;
    d = d * scale + chunk;
  }

  Exact e;
  e.negative = negative;
  if (decExp >= 0) {
    Exact p = PowerOfFive(decExp, precision + 64);
    e.mant = d * p.mant;
    e.exp = decExp + p.exp + exp2;
  } else {
    Exact p = PowerOfFive(-decExp, precision + 64);
    e = DivideRounded(negative, d, p.mant, decExp - p.exp + exp2, precision);
  }
  return NumberAccess::FromExact(std::move(e), precision);
}

int Number::Sign() const noexcept {
  switch (kind_) {
    case Kind::kInt:
      return int_ < 0 ? -1 : (int_ > 0 ? 1 : 0);
    case Kind::kBig:
      return big_->negative ? -1 : 1;
    case Kind::kPosInf:
      return 1;
    case Kind::kNegInf:
      return -1;
  }
  return 0;
}

bool Number::IsInteger() const {
  if (kind_ == Kind::kInt) return true;
  if (kind_ == Kind::kBig) return big_->exp >= 0;
  return false;
}

std::optional<std::int64_t> Number::AsInt64() const {
  if (kind_ == Kind::kInt) return int_;
  return std::nullopt;
}

std::int64_t Number::TruncateToInt64() const {
  switch (kind_) {
    case Kind::kInt:
      return int_;
    case Kind::kPosInf:
      return std::numeric_limits<std::int64_t>::max();
    case Kind::kNegInf:
      return std::numeric_limits<std::int64_t>::min();
    case Kind::kBig:
      break;
  }
  // Not an int64: either a fraction whose whole part fits, or out of range.
  const Big& b = *big_;
  if (b.exp >= 0) {
    return b.negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  cpp_int whole = b.mant >> static_cast<unsigned>(-b.exp);
  if (BitLength(whole) > 63) {
    return b.negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  auto v = static_cast<std::int64_t>(static_cast<std::uint64_t>(whole));
  return b.negative ? -v : v;
}

double Number::ToDouble() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(int_);
    case Kind::kPosInf:
      return std::numeric_limits<double>::infinity();
    case Kind::kNegInf:
      return -std::numeric_limits<double>::infinity();
    case Kind::kBig:
      break;
  }
  const Big& b = *big_;
  std::int64_t top = b.exp + BitLength(b.mant);
  double inf = std::numeric_limits<double>::infinity();
  if (top > 1025) return b.negative ? -inf : inf;
  // Round to a multiple of 2^ulpExp: 53 significant bits, fewer for
  // subnormals.
  std::int64_t ulpExp = std::max<std::int64_t>(top - 53, -1074);
  cpp_int kept = b.mant;
  if (b.exp < ulpExp) {
    std::int64_t shift = ulpExp - b.exp;
    if (shift > BitLength(b.mant)) return 0.0;  // at most half the smallest step: ties go to zero
    auto s = static_cast<unsigned>(shift);
    bool roundBit = boost::multiprecision::bit_test(b.mant, s - 1);
    bool lowerBits = s >= 2 && boost::multiprecision::lsb(b.mant) < s - 1;
    kept = b.mant >> s;
    if (roundBit && (lowerBits || boost::multiprecision::bit_test(kept, 0))) kept += 1;
  } else {
    ulpExp = b.exp;
  }
  double v = std::ldexp(static_cast<double>(static_cast<std::uint64_t>(kept)), static_cast<int>(ulpExp));
  return b.negative ? -v : v;
}

std::string Number::ToString() const {
  switch (kind_) {
    case Kind::kPosInf:
      return "+Inf";
    case Kind::kNegInf:
      return "-Inf";
    case Kind::kInt:
      if (BitLength64(Magnitude(int_)) <= static_cast<int>(prec_)) return std::to_string(int_);
      break;
    case Kind::kBig:
      break;
  }
  Exact e = NumberAccess::ToExact(*this);
  // Scale the mantissa to prec+1 bits so that its lowest bit is half a
  // unit in the last place; the neighbours one step away bound the
  // interval of texts that read back as this number.
  std::int64_t shift = BitLength(e.mant) - (static_cast<std::int64_t>(prec_) + 1);
  if (shift < 0) {
    e.mant <<= static_cast<unsigned>(-shift);
  } else if (shift > 0) {
    e.mant >>= static_cast<unsigned>(shift);
  }
  e.exp += shift;
  bool inclusive = !boost::multiprecision::bit_test(e.mant, 1);
  return PlainDecimal(e.negative, ShortestDigits(e.mant, e.exp, inclusive));
}

Result<Number> Number::Add(const Number& a, const Number& b) {
  std::uint32_t prec = std::max(a.prec_, b.prec_);
  if (a.IsInfinity() || b.IsInfinity()) {
    if (a.IsInfinity() && b.IsInfinity() && a.kind_ != b.kind_) {
      return NaNError("can't compute sum of opposing infinities");
    }
    return NumberAccess::WithPrecision(a.IsInfinity() ? a : b, prec);
  }
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) {
    std::int64_t r;
    if (!__builtin_add_overflow(a.int_, b.int_, &r) && FitsPrecision(r, prec)) return MakeInt(r, prec);
  }
  Exact x = NumberAccess::ToExact(a);
  Exact y = NumberAccess::ToExact(b);
  if (x.mant == 0) return NumberAccess::FromExact(std::move(y), prec);
  if (y.mant == 0) return NumberAccess::FromExact(std::move(x), prec);
  std::int64_t topX = x.exp + BitLength(x.mant);
  std::int64_t topY = y.exp + BitLength(y.mant);
  if (topX < topY) {
    std::swap(x, y);
    std::swap(topX, topY);
  }
  // An addend below a quarter of the result's last place leaves the larger
  // operand (which is on the result's grid) unchanged.
  if (BitLength(x.mant) <= static_cast<std::int64_t>(prec) && topY < topX - static_cast<std::int64_t>(prec) - 3) {
    return NumberAccess::FromExact(std::move(x), prec);
  }
  std::int64_t e = std::min(x.exp, y.exp);
  cpp_int mx = x.mant << static_cast<unsigned>(x.exp - e);
  cpp_int my = y.mant << static_cast<unsigned>(y.exp - e);
  Exact r;
  r.exp = e;
  if (x.negative == y.negative) {
    r.negative = x.negative;
    r.mant = mx + my;
  } else if (mx >= my) {
    r.negative = x.negative;
    r.mant = mx - my;
  } else {
    r.negative = y.negative;
    r.mant = my - mx;
  }
  return NumberAccess::FromExact(std::move(r), prec);
}

Result<Number> Number::Subtract(const Number& a, const Number& b) {
  if (a.IsInfinity() && b.IsInfinity() && a.kind_ == b.kind_) {
    return NaNError("can't subtract infinity from itself");
  }
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) {
    std::uint32_t prec = std::max(a.prec_, b.prec_);
    std::int64_t r;
    if (!__builtin_sub_overflow(a.int_, b.int_, &r) && FitsPrecision(r, prec)) return MakeInt(r, prec);
  }
  return Add(a, b.Negate());
}

Result<Number> Number::Multiply(const Number& a, const Number& b) {
  std::uint32_t prec = std::max(a.prec_, b.prec_);
  if (a.IsInfinity() || b.IsInfinity()) {
    if (a.Sign() == 0 || b.Sign() == 0) return NaNError("can't multiply zero by infinity");
    return NumberAccess::WithPrecision(Infinity((a.Sign() < 0) != (b.Sign() < 0)), prec);
  }
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) {
    std::int64_t r;
    if (!__builtin_mul_overflow(a.int_, b.int_, &r)) {
      return MakeInt(r, std::max<std::uint32_t>(prec, SignificantBits(r)));
    }
  }
  // The product is rounded to 512 bits and then kept at the larger of the
  // operands' precisions and the bits it needs, so a product of two doubles
  // stays exact.
  Exact x = NumberAccess::ToExact(a);
  Exact y = NumberAccess::ToExact(b);
  Exact r;
  r.negative = x.negative != y.negative;
  r.mant = x.mant * y.mant;
  r.exp = x.exp + y.exp;
  RoundToPrecision(r.mant, r.exp, kTextPrecision);
  StripTrailingZeros(r.mant, r.exp);
  prec = std::max<std::uint32_t>(prec, static_cast<std::uint32_t>(BitLength(r.mant)));
  return NumberAccess::FromExact(std::move(r), prec);
}

Result<Number> Number::Divide(const Number& a, const Number& b) {
  std::uint32_t prec = std::max(a.prec_, b.prec_);
  bool negative = (a.Sign() < 0) != (b.Sign() < 0);
  if (a.IsInfinity() && b.IsInfinity()) return NaNError("can't divide zero by zero or infinity by infinity");
  if (b.Sign() == 0) {
    if (a.Sign() == 0) return NaNError("can't divide zero by zero or infinity by infinity");
    return NumberAccess::WithPrecision(Infinity(a.Sign() < 0), prec);
  }
  if (a.IsInfinity()) return NumberAccess::WithPrecision(Infinity(negative), prec);
  if (b.IsInfinity() || a.Sign() == 0) return MakeInt(0, prec);
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt && !(b.int_ == -1 && a.int_ == std::numeric_limits<std::int64_t>::min()) &&
      a.int_ % b.int_ == 0) {
    std::int64_t r = a.int_ / b.int_;
    if (FitsPrecision(r, prec)) return MakeInt(r, prec);
  }
  Exact x = NumberAccess::ToExact(a);
  Exact y = NumberAccess::ToExact(b);
  return NumberAccess::FromExact(DivideRounded(negative, x.mant, y.mant, x.exp - y.exp, prec), prec);
}

Result<Number> Number::Modulo(const Number& a, const Number& b) {
  std::uint32_t prec = std::max(a.prec_, b.prec_);
  if (b.Sign() == 0) return NumberAccess::WithPrecision(a, prec);
  if (a.IsInfinity()) return NaNError("can't use modulo with infinity");
  if (b.IsInfinity()) return NaNError("can't use modulo with zero and infinity");
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) {
    std::int64_t r = b.int_ == -1 ? 0 : a.int_ % b.int_;
    if (FitsPrecision(r, prec)) return MakeInt(r, prec);
  }
  Exact x = NumberAccess::ToExact(a);
  Exact y = NumberAccess::ToExact(b);
  Exact r;
  r.negative = x.negative;
  if (x.mant == 0) return MakeInt(0, prec);
  if (x.exp >= y.exp) {
    std::int64_t d = x.exp - y.exp;
    if (d <= 4096) {
      r.mant = cpp_int(x.mant << static_cast<unsigned>(d)) % y.mant;
    } else {
      cpp_int step = boost::multiprecision::powm(cpp_int(2), cpp_int(d), y.mant);
      r.mant = cpp_int(x.mant % y.mant) * step % y.mant;
    }
    r.exp = y.exp;
  } else {
    std::int64_t topX = x.exp + BitLength(x.mant);
    std::int64_t topY = y.exp + BitLength(y.mant);
    if (topX < topY) return NumberAccess::WithPrecision(a, prec);
    cpp_int divisor = y.mant << static_cast<unsigned>(y.exp - x.exp);
    r.mant = x.mant % divisor;
    r.exp = x.exp;
  }
  return NumberAccess::FromExact(std::move(r), prec);
}

Number Number::Negate() const {
  switch (kind_) {
    case Kind::kPosInf:
      return NumberAccess::WithPrecision(Infinity(true), prec_);
    case Kind::kNegInf:
      return NumberAccess::WithPrecision(Infinity(false), prec_);
    case Kind::kInt:
      if (int_ != std::numeric_limits<std::int64_t>::min()) return MakeInt(-int_, prec_);
      break;
    case Kind::kBig:
      break;
  }
  Exact e = NumberAccess::ToExact(*this);
  e.negative = !e.negative;
  return NumberAccess::FromExact(std::move(e), prec_);
}

Number Number::Abs() const { return Sign() < 0 ? Negate() : *this; }

Number Number::Floor() const {
  if (kind_ != Kind::kBig || big_->exp >= 0) return *this;
  Exact e = NumberAccess::ToExact(*this);
  e.mant >>= static_cast<unsigned>(-e.exp);  // |x| has a fraction: truncate it
  e.exp = 0;
  if (e.negative) e.mant += 1;
  return NumberAccess::FromExact(std::move(e), prec_);
}

Number Number::Ceil() const {
  if (kind_ != Kind::kBig || big_->exp >= 0) return *this;
  Exact e = NumberAccess::ToExact(*this);
  e.mant >>= static_cast<unsigned>(-e.exp);
  e.exp = 0;
  if (!e.negative) e.mant += 1;
  return NumberAccess::FromExact(std::move(e), prec_);
}

int Number::Compare(const Number& a, const Number& b) {
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) return a.int_ < b.int_ ? -1 : (a.int_ > b.int_ ? 1 : 0);
  auto rank = [](const Number& n) {
    if (n.kind_ == Kind::kNegInf) return -1;
    if (n.kind_ == Kind::kPosInf) return 1;
    return 0;
  };
  int ra = rank(a), rb = rank(b);
  if (ra != 0 || rb != 0) return ra < rb ? -1 : (ra > rb ? 1 : 0);
  int sa = a.Sign(), sb = b.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  Exact x = NumberAccess::ToExact(a);
  Exact y = NumberAccess::ToExact(b);
  // Compare magnitudes, then apply the common sign.
  int mag;
  std::int64_t topX = x.exp + BitLength(x.mant);
  std::int64_t topY = y.exp + BitLength(y.mant);
  if (topX != topY) {
    mag = topX < topY ? -1 : 1;
  } else {
    std::int64_t e = std::min(x.exp, y.exp);
    cpp_int mx = x.mant << static_cast<unsigned>(x.exp - e);
    cpp_int my = y.mant << static_cast<unsigned>(y.exp - e);
    mag = mx < my ? -1 : (mx > my ? 1 : 0);
  }
  return sa < 0 ? -mag : mag;
}

bool Number::Equal(const Number& a, const Number& b) {
  if (a.kind_ == Kind::kInt && b.kind_ == Kind::kInt) return a.int_ == b.int_;
  if (a.IsInfinity() || b.IsInfinity()) return a.kind_ == b.kind_;
  if (a.Sign() != b.Sign()) return false;
  bool aWhole = a.IsInteger();
  if (aWhole != b.IsInteger()) return false;
  if (aWhole || a.prec_ == b.prec_) return Compare(a, b) == 0;
  return a.ToString() == b.ToString();
}

}  // namespace quodra::platform::cty
