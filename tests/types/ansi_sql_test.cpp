/*
 * Table-driven tests pin down ANSIType's String and Validate, the chained With… builders of
 * ANSIType and ANSIConstraint, and the JSON form of the ANSI records. Each case builds a value
 * with the builders and compares one rendering with a literal text. String and Validate are tested
 * apart because String renders values that Validate rejects, such as a negative length.
 */
#include "types/ansi_sql.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quodra::types {
namespace {

TEST(ANSITypeTest, String) {
  struct Case {
    ANSIType type;
    std::string want;
  };
  // Parameters are printed only for the upper-case names they belong to: "varchar" and INTEGER
  // print bare, and a NUMERIC with a scale but no precision prints bare. Enum values are quoted
  // with inner single quotes doubled: it's becomes 'it''s', and a value of two quotes becomes four
  // quotes inside the outer pair.
  const Case cases[] = {
      {ANSIType{"VARCHAR"}.WithLength(255), "VARCHAR(255)"},
      {ANSIType{"CHAR"}, "CHAR"},
      {ANSIType{"DECIMAL"}.WithPrecision(10).WithScale(2), "DECIMAL(10,2)"},
      {ANSIType{"DECIMAL"}.WithPrecision(10).WithScale(0), "DECIMAL(10,0)"},
      {ANSIType{"NUMERIC"}.WithPrecision(7), "NUMERIC(7)"},
      {ANSIType{"NUMERIC"}.WithScale(2), "NUMERIC"},
      {ANSIType{"ENUM"}.WithValues({"a", "it's"}), "ENUM('a', 'it''s')"},
      {ANSIType{"ENUM"}.WithValues({"''"}), "ENUM('''''')"},
      {ANSIType{"ENUM"}, "ENUM"},
      {ANSIType{"INTEGER"}.WithLength(5), "INTEGER"},
      {ANSIType{"varchar"}.WithLength(5), "varchar"},
      // String does not validate.
      {ANSIType{"VARCHAR"}.WithLength(-1), "VARCHAR(-1)"},
      {ANSIType{"DECIMAL"}.WithPrecision(2).WithScale(9), "DECIMAL(2,9)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.String(), c.want);
}

TEST(ANSITypeTest, Validate) {
  struct Case {
    ANSIType type;
    std::string want;  // empty: passes
  };
  // Rules shown here: lower-case "varchar" without a length passes; a scale equal to the precision
  // or negative passes; values made only of whitespace, including the no-break space U+00A0 and
  // the ideographic space U+3000, count as empty while " a " passes; INTEGER ignores any
  // parameters.
  const Case cases[] = {
      {ANSIType{""}, "ANSI type cannot be empty"},
      {ANSIType{"VARCHAR"}, "VARCHAR type requires length parameter"},
      {ANSIType{"CHAR"}.WithLength(0), "CHAR length must be positive, got 0"},
      {ANSIType{"VARCHAR"}.WithLength(-3), "VARCHAR length must be positive, got -3"},
      {ANSIType{"VARCHAR"}.WithLength(1), ""},
      {ANSIType{"varchar"}, ""},
      {ANSIType{"DECIMAL"}, "DECIMAL type requires precision parameter"},
      {ANSIType{"NUMERIC"}.WithPrecision(0), "NUMERIC precision must be positive, got 0"},
      {ANSIType{"DECIMAL"}.WithPrecision(5).WithScale(5), ""},
      {ANSIType{"DECIMAL"}.WithPrecision(5).WithScale(6),
       "DECIMAL scale (6) cannot exceed precision (5)"},
      {ANSIType{"DECIMAL"}.WithPrecision(5).WithScale(-1), ""},
      {ANSIType{"DECIMAL"}.WithPrecision(5), ""},
      {ANSIType{"ENUM"}, "ENUM type requires at least one value"},
      {ANSIType{"ENUM"}.WithValues({"a", " \t "}), "ENUM values cannot be empty"},
      {ANSIType{"ENUM"}.WithValues({"a", "\u00a0\u3000"}), "ENUM values cannot be empty"},
      {ANSIType{"ENUM"}.WithValues({"a", ""}), "ENUM values cannot be empty"},
      {ANSIType{"ENUM"}.WithValues({" a "}), ""},
      {ANSIType{"INTEGER"}.WithLength(-5).WithPrecision(-1), ""},
  };
  for (const auto& c : cases) {
    // The type's String is streamed so a failing case names the type it tested.
    EXPECT_EQ(c.type.Validate().message(), c.want) << c.type.String();
  }
}

TEST(ANSITypeTest, ProviderOverrideReplacesTheEntryOfTheSameName) {
  ANSIType t{"JSON"};
  t.WithProviderOverride("postgres", "JSON").WithProviderOverride("mysql", "JSON");
  // A second override for "postgres" replaces the first rather than adding an entry.
  t.WithProviderOverride("postgres", "JSONB");
  // Overrides is a std::map, so the expected entries are ordered by key, not by insertion.
  EXPECT_EQ(t.Overrides,
            (std::map<std::string, std::string>{{"mysql", "JSON"}, {"postgres", "JSONB"}}));
}

TEST(ANSIConstraintTest, ReferenceActionsNeedAReference) {
  ANSIConstraint c{"FOREIGN KEY"};
  // The actions are dropped here because no reference exists yet to hold them.
  c.WithOnDelete("CASCADE").WithOnUpdate("CASCADE");
  EXPECT_FALSE(c.Reference.has_value());

  c.WithColumns({"user_id"}).WithReference("users", {"id"}).WithOnDelete("CASCADE");
  ASSERT_TRUE(c.Reference.has_value());
  // Reference fields run table, columns, on-delete, on-update, so CASCADE lands in the on-delete
  // slot.
  EXPECT_EQ(*c.Reference, (Reference{"users", {"id"}, "CASCADE", ""}));

  // A new reference starts without actions.
  c.WithReference("accounts", {"account_id"});
  EXPECT_EQ(*c.Reference, (Reference{"accounts", {"account_id"}, "", ""}));
}

// Empty optional members are omitted, but a scale of 0, an index's empty columns array and a
// function default's empty value are still written, while a literal default's empty expression is
// not.
TEST(ANSIRecordJSONTest, LeavesOutEmptyOptionalMembers) {
  ANSIConstraint fk{"FOREIGN KEY"};
  fk.WithName("fk_user")
      .WithColumns({"user_id"})
      .WithReference("users", {"id"})
      .WithOnUpdate("SET NULL");
  ANSIIndex idx{"idx_email", {"email"}};
  idx.WithUnique(true).WithOption("fillfactor", "70").WithPartial("email <> ''");

  struct Case {
    nlohmann::ordered_json json;
    std::string want;
  };
  const Case cases[] = {
      {ToJSON(ANSIType{"INTEGER"}), R"j({"type":"INTEGER"})j"},
      {ToJSON(ANSIType{"DECIMAL"}.WithPrecision(10).WithScale(0)),
       R"j({"type":"DECIMAL","precision":10,"scale":0})j"},
      {ToJSON(ANSIType{"ENUM"}.WithValues({"a"}).WithProviderOverride("mysql", "ENUM('a')")),
       R"j({"type":"ENUM","values":["a"],"overrides":{"mysql":"ENUM('a')"}})j"},
      {ToJSON(ANSIConstraint{"CHECK"}), R"j({"type":"CHECK"})j"},
      {ToJSON(fk), R"j({"type":"FOREIGN KEY","name":"fk_user","columns":["user_id"],)j"
                   R"j("reference":{"table":"users","columns":["id"],"on_update":"SET NULL"}})j"},
      {ToJSON(ANSIIndex("idx", {})), R"j({"name":"idx","columns":[]})j"},
      {ToJSON(idx),
       R"j({"name":"idx_email","columns":["email"],"unique":true,"partial":"email \u003c\u003e ''",)j"
       R"j("options":{"fillfactor":"70"}})j"},
      {ToJSON(ANSIDefault{"literal", "0", ""}), R"j({"type":"literal","value":"0"})j"},
      {ToJSON(ANSIDefault{"function", "", "now()"}),
       R"j({"type":"function","value":"","expression":"now()"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::WriteJSON(c.json), c.want);
}

}  // namespace
}  // namespace quodra::types
