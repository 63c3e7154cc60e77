/*
 * Tests duration text in both directions. FormatDuration picks ns, µs or ms below one second and
 * an h/m/s form above it. ParseDuration takes signed decimal numbers with units. Both cover the
 * whole int64 nanosecond range, with exact error messages.
 */
#include "base/duration.h"

#include <limits>

#include <gtest/gtest.h>

namespace quodra::base {
namespace {

using std::chrono::nanoseconds;

// Once hours or minutes appear, every smaller unit down to seconds is written, as in "10m0s", and
// fractions keep only their significant digits, as in "1.001001ms". The most negative value prints
// its full magnitude, ending in 808, one past the maximum's 807.
TEST(DurationTest, Format) {
  const struct {
    std::int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1000000, "1ms"},
      {1001001, "1.001001ms"},
      {300000000, "300ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {90000000000, "1m30s"},
      {600000000000, "10m0s"},
      {7200000000000, "2h0m0s"},
      {3723500000000, "1h2m3.5s"},
      {360000000000001, "100h0m0.000000001s"},
      {-2000000000, "-2s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(DurationTest, Parse) {
  const struct {
    std::string in;
    std::int64_t ns;
  } cases[] = {
      {"1m30s", 90000000000},
      {"10m", 600000000000},
      {"1.5h", 5400000000000},
      {"-2s", -2000000000},
      {"+5s", 5000000000},
      {"0", 0},
      {"-0", 0},
      {"1.s", 1000000000},
      {".5s", 500000000},
      {"300ms", 300000000},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"1\u00b5s", 1000},
      {"1\u03bcs", 1000},
      {"3.000000001s", 3000000001},
      {"1.0000000000000000001s", 1000000000},
      {"0.1234567891h", 444444440760},
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.ns) << c.in;
  }
}

// A unit is every byte after a number up to the next digit or dot, so "1m-1s" names "m-" and "1 s"
// names " s". Values past the int64 range fail as invalid, whether in one term or in the sum
// "2562047h2562047h". The input is echoed quoted, with escapes.
TEST(DurationTest, ParseErrors) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"x\"y", R"(time: invalid duration "x\"y")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"10x", R"(time: unknown unit "x" in duration "10x")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1m-1s", R"(time: unknown unit "m-" in duration "1m-1s")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Formatted text parses back to the same count, including a negative value with a one-nanosecond
// tail.
TEST(DurationTest, FormatReadsBack) {
  for (std::int64_t ns : {std::int64_t{1}, std::int64_t{1500}, std::int64_t{3723500000000},
                          std::int64_t{-360000000000001}}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace quodra::base
