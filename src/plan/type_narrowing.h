// Whether a column type change can lose data that the old type holds.
#pragma once

#include <string_view>

namespace quodra::plan {

// Whether changing a column from type `from` to type `to` can lose data
// the old type holds, comparing types of one family (letter case and
// surrounding blanks aside):
// - character: a shorter length. VARCHAR, CHARACTER VARYING, NVARCHAR and
//   VARCHAR2 without a length, VARCHAR(MAX), TEXT, CLOB and STRING have none,
//   so TEXT to VARCHAR(n) narrows; CHAR and CHARACTER without one hold 1;
// - exact numbers (NUMERIC, DECIMAL, DEC, NUMBER): fewer digits before or
//   after the decimal point; NUMERIC(p) has scale 0 and NUMERIC alone is
//   unbounded;
// - integers: a smaller width (TINYINT < SMALLINT/INT2 < MEDIUMINT <
//   INTEGER/INT/INT4 < BIGINT/INT8, the SERIAL types alike), a display
//   width such as INT(11) aside;
// - floating point: DOUBLE PRECISION/FLOAT8/FLOAT(25..53) to REAL/FLOAT4/
//   FLOAT(1..24).
// A change between families, or a type text not recognised (arrays, time
// types, a type with trailing words), is not narrowing here: it is an
// ordinary conversion.
bool IsDataTypeNarrowing(std::string_view from, std::string_view to);

}  // namespace quodra::plan
