/*
 * Checks RPCRowsAdapter, which turns a RowsResult (column names, rows of cells and an optional
 * error text) into a cursor. Next moves to the following row, Scan copies the current row's cells
 * into typed destinations, and Columns, Err and Close report on or end the cursor. The tests pin
 * down which cell kinds reach each destination kind, the cursor's states before, during and after
 * the rows, and its behavior with an empty or absent result. Scan returns an empty base::Error on
 * success, so EXPECT_FALSE on it asserts success.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "rpc/client.h"

namespace quodra::rpc {
namespace {

using base::Value;

// Names one column "c" per cell, so a Scan with one destination per cell passes the column-count
// check.
RPCRowsAdapter OneRow(std::vector<Value> row) {
  RowsResult r;
  r.Columns.assign(row.size(), "c");
  r.Rows.push_back(std::move(row));
  return RPCRowsAdapter(std::move(r));
}

// Only float and signed cells change an int64 destination; every other kind leaves it at 42, and
// Scan still reports success. Floats truncate toward zero (3.9 gives 3), and 1e19 lies above
// INT64_MAX (about 9.22e18), so it is left alone.
TEST(RPCRowsAdapterTest, ScanIntoSignedInteger) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Value cell;
    std::int64_t want;  // the destination starts at 42
  };
  const Case cases[] = {
      {"float truncates toward zero", Value(3.9), 3},
      {"negative float truncates toward zero", Value(-3.9), -3},
      {"signed is copied", Value(std::int64_t{-7}), -7},
      {"largest signed", Value(INT64_MAX), INT64_MAX},
      {"unsigned leaves it", Value(std::uint64_t{5}), 42},
      {"text leaves it", Value("12"), 42},
      {"bool leaves it", Value(true), 42},
      {"null leaves it", Value(), 42},
      {"NaN leaves it", Value(std::nan("")), 42},
      {"infinity leaves it", Value(inf), 42},
      {"float past the range leaves it", Value(1e19), 42},
  };
  for (const auto& c : cases) {
    RPCRowsAdapter rows = OneRow({c.cell});
    ASSERT_TRUE(rows.Next());
    std::int64_t dest = 42;
    EXPECT_FALSE(rows.Scan({&dest})) << c.name;
    EXPECT_EQ(dest, c.want) << c.name;
  }
}

// A text destination takes a number's digits and a list's elements inside brackets separated by
// spaces. A null cell leaves text alone, but it overwrites an any-value destination. Double and
// bool destinations keep their values even when the cells are 2.5 and true.
TEST(RPCRowsAdapterTest, ScanIntoTextAnyAndOtherKinds) {
  RPCRowsAdapter rows =
      OneRow({Value(std::int64_t{5}), Value(), Value(Value::List{Value("a"), Value("b")}),
              Value(), Value(2.5), Value(true)});
  ASSERT_TRUE(rows.Next());
  std::string number = "x", absent = "unchanged", list;
  Value any = Value("set before");
  double real = 1.0;
  bool flag = false;
  ASSERT_FALSE(rows.Scan({&number, &absent, &list, &any, &real, &flag}));
  EXPECT_EQ(number, "5");
  EXPECT_EQ(absent, "unchanged");  // null leaves a text destination alone
  EXPECT_EQ(list, "[a b]");
  EXPECT_TRUE(any.is_null());  // an any-value destination takes the null
  EXPECT_EQ(real, 1.0);        // other destination kinds stay as they were
  EXPECT_FALSE(flag);
}

// The cursor has no current row until Next, and Scan needs exactly one destination per column.
// Close may be repeated without error. After Close, Columns and Scan fail and Next returns false.
TEST(RPCRowsAdapterTest, CursorStates) {
  RowsResult r;
  r.Columns = {"a", "b", "c"};
  r.Rows = {{Value(1), Value(2), Value(3)}, {Value(4), Value(5), Value(6)}};
  RPCRowsAdapter rows(r);
  Value a, b, c;
  EXPECT_EQ(rows.Scan({&a, &b, &c}).message(), "no current row");  // before the first Next
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan({&a, &b}).message(), "column count mismatch: expected 3, got 2");
  ASSERT_TRUE(rows.Next());
  EXPECT_FALSE(rows.Next());
  // After the last row the last row stays current.
  ASSERT_FALSE(rows.Scan({&a, &b, &c}));
  EXPECT_EQ(a, Value(4));
  EXPECT_EQ(*rows.Columns(), r.Columns);
  EXPECT_FALSE(rows.Close());
  EXPECT_FALSE(rows.Close());
  EXPECT_EQ(rows.Columns().error().message(), "rows are closed");
  EXPECT_EQ(rows.Scan({&a, &b, &c}).message(), "rows are closed");
  EXPECT_FALSE(rows.Next());
}

// A result's error text is reported by Err even when there are no rows. A missing result makes
// Columns fail, and Err stays empty.
TEST(RPCRowsAdapterTest, EmptyAndMissingResults) {
  RowsResult empty;
  empty.Columns = {"a"};
  empty.Error = "row error";
  RPCRowsAdapter rows(empty);
  Value v;
  EXPECT_FALSE(rows.Next());
  EXPECT_EQ(rows.Scan({&v}).message(), "no current row");
  EXPECT_EQ(rows.Err().message(), "row error");
  (void)rows.Close();
  EXPECT_EQ(rows.Err().message(), "row error");  // Err survives Close

  RPCRowsAdapter none(std::nullopt);
  EXPECT_EQ(none.Columns().error().message(), "no result data");
  EXPECT_FALSE(none.Next());
  EXPECT_EQ(none.Scan({&v}).message(), "no current row");
  EXPECT_FALSE(none.Err());
}

}  // namespace
}  // namespace quodra::rpc
