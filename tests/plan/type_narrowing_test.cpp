/*
 * Checks IsDataTypeNarrowing over a table of type pairs. The result is true only when both types
 * fall in the same family (character, exact numeric, integer or floating point) and the target can
 * hold less than the source. Letter case and spacing do not matter. Arrays, types from different
 * families, and anything unrecognised or unparsable count as ordinary conversions.
 */
#include "plan/type_narrowing.h"

#include <gtest/gtest.h>

namespace quodra::plan {
namespace {

TEST(TypeNarrowingTest, PairsOfTypes) {
  struct Case {
    const char* from;
    const char* to;
    bool narrowing;
  };
  // Each case gives a source type, a target type and the expected result. The failure message
  // prints the pair.
  const Case cases[] = {
      // Character lengths.
      {"VARCHAR(100)", "VARCHAR(5)", true},
      {"varchar(100)", "VARCHAR(100)", false},
      {"VARCHAR(5)", "varchar(100)", false},
      {"character varying(255)", "VARCHAR(10)", true},
      {"CHARACTER  VARYING ( 20 )", "character varying(30)", false},
      {"TEXT", "VARCHAR(50)", true},
      {"VARCHAR", "VARCHAR(50)", true},
      {"VARCHAR(50)", "TEXT", false},
      {"VARCHAR(MAX)", "NVARCHAR(4000)", true},
      {"CHAR(10)", "CHAR(2)", true},
      {"CHAR(10)", "VARCHAR(20)", false},
      {"VARCHAR(20)", "CHAR", true},
      {"CHARACTER", "CHAR(1)", false},
      // Exact numbers: digits before and after the point.
      {"NUMERIC(10,2)", "NUMERIC(4,0)", true},
      {"numeric(10, 2)", "DECIMAL(12,2)", false},
      {"DECIMAL(10,2)", "DECIMAL(10,1)", true},
      {"DECIMAL(10,2)", "DECIMAL(10,4)", true},
      {"DECIMAL(10,2)", "DECIMAL(12,4)", false},
      {"NUMERIC", "NUMERIC(38,10)", true},
      {"NUMERIC(8)", "NUMERIC(10,2)", false},
      {"NUMERIC(5)", "NUMERIC(4)", true},
      // Integers.
      {"BIGINT", "INTEGER", true},
      {"INT8", "INT4", true},
      {"integer", "smallint", true},
      {"INT4", "INT2", true},
      {"SMALLINT", "BIGINT", false},
      {"INT", "INTEGER", false},
      {"INT(11)", "INT", false},
      {"BIGSERIAL", "SERIAL", true},
      {"SMALLINT", "TINYINT", true},
      // Floating point.
      {"DOUBLE PRECISION", "REAL", true},
      {"FLOAT8", "FLOAT4", true},
      {"FLOAT(53)", "FLOAT(10)", true},
      {"REAL", "DOUBLE PRECISION", false},
      // Between families or not recognised: an ordinary conversion.
      {"NUMERIC(10,2)", "INTEGER", false},
      {"BIGINT", "NUMERIC(4,0)", false},
      {"TEXT", "INTEGER", false},
      {"INTEGER[]", "SMALLINT[]", false},
      {"VARCHAR(10) ARRAY", "VARCHAR(5) ARRAY", false},
      {"TIMESTAMP(6)", "TIMESTAMP(0)", false},
      {"VARCHAR(x)", "VARCHAR(5)", false},
      {"", "VARCHAR(5)", false},
      {"BLOB", "TEXT", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDataTypeNarrowing(c.from, c.to), c.narrowing) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace quodra::plan
