// Schema-driven body access, variable references and the diagnostics text.
// Expected texts are those the reference implementation reports for the same
// input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hcl/content.h"
#include "platform/hcl/parser.h"
#include "platform/hcl/traversal.h"

namespace quodra::platform::hcl {
namespace {

// Collects each diagnostic's rendered text in list order, so a whole diagnostics list can be
// checked with one EXPECT_EQ and a mismatch prints every line.
std::vector<std::string> Texts(const Diagnostics& diags) {
  std::vector<std::string> out;
  for (const Diagnostic& d : diags) out.push_back(d.Text());
  return out;
}

// Parses src as a configuration file and wraps it in a BodyView. Parse errors fail the test
// without stopping it, and the view is still returned, so a broken fixture shows its diagnostic
// text. The name given here becomes the prefix of every range text, "c1.hcl" by default.
BodyView Parse(const std::string& src, const std::string& name = "c1.hcl") {
  Diagnostics diags;
  auto file = ParseConfig(src, name, diags);
  EXPECT_FALSE(diags.HasErrors()) << diags.Text();
  return BodyView(file);
}

// Attributes are (name, required) and blocks are (type, label names). "resource" is listed both as
// an optional attribute and as a block with two labels, and "lifecycle" is a block that takes no
// labels.
const BodySchema kSchema{
    {{"source", true}, {"version", false}, {"region", true}, {"resource", false}},
    {{"variable", {"name"}}, {"resource", {"type", "name"}}, {"lifecycle", {}}},
};

// Each line of the body breaks one schema rule, except "version" and the variable block labelled
// "ok", which are the only items that match.
const char* kBody =
    "sourc = \"x\"\n"
    "version = 1\n"
    "extra = 2\n"
    "variable {}\n"
    "variable \"a\" \"b\" {}\n"
    "variable \"ok\" {}\n"
    "resourc \"a\" \"b\" {}\n"
    "lifecycle = true\n"
    "unknown_block {}\n";

TEST(HclContentTest, ContentReportsEveryMismatchWithTheSchema) {
  Diagnostics diags;
  // Content returns only the items that match the schema and reports every other item as a
  // diagnostic.
  BodyContent content = Parse(kBody).Content(kSchema, diags);
  ASSERT_EQ(content.attributes.size(), 1u);
  EXPECT_EQ(content.attributes[0].name, "version");
  // Columns end one past the last character: "version = 1" is 11 characters, so its range runs
  // from column 1 to 12.
  EXPECT_EQ(RangeText(content.attributes[0].range), "c1.hcl:2,1-12");
  ASSERT_EQ(content.blocks.size(), 1u);
  EXPECT_EQ(content.blocks[0].labels, std::vector<std::string_view>{"ok"});
  // The block definition range covers the type and its labels but not the braces: `variable "ok"`
  // is 13 characters, giving 1-14.
  EXPECT_EQ(RangeText(content.blocks[0].defRange), "c1.hcl:6,1-14");
  EXPECT_EQ(Texts(diags),
            (std::vector<std::string>{
                "c1.hcl:1,1-1: Missing required argument; The argument \"source\" is required, but "
                "no definition was found.",
                "c1.hcl:1,1-1: Missing required argument; The argument \"region\" is required, but "
                "no definition was found.",
                "c1.hcl:4,10-11: Missing name for variable; All variable blocks must have 1 labels "
                "(name).",
                "c1.hcl:5,14-17: Extraneous label for variable; Only 1 labels (name) are expected "
                "for variable blocks.",
                "c1.hcl:1,1-6: Unsupported argument; An argument named \"sourc\" is not expected "
                "here. Did you mean \"source\"?",
                "c1.hcl:3,1-6: Unsupported argument; An argument named \"extra\" is not expected "
                "here.",
                "c1.hcl:8,1-10: Unsupported argument; An argument named \"lifecycle\" is not "
                "expected here. Did you mean to define a block of type \"lifecycle\"?",
                "c1.hcl:7,1-8: Unsupported block type; Blocks of type \"resourc\" are not expected "
                "here. Did you mean \"resource\"?",
                "c1.hcl:9,1-14: Unsupported block type; Blocks of type \"unknown_block\" are not "
                "expected here.",
            }));
  // With several diagnostics, Text gives the first one's text and a count of the rest: 9 in all,
  // so "8 other".
  EXPECT_EQ(diags.Text(),
            "c1.hcl:1,1-1: Missing required argument; The argument \"source\" is required, but no "
            "definition was found., and 8 other diagnostic(s)");
}

TEST(HclContentTest, BlockTypesAndLabelCountsAreChecked) {
  Diagnostics diags;
  Parse("source {}\nregion \"x\" {}\n", "c5.hcl")
      .Content(BodySchema{{{"source"}, {"region"}}, {}}, diags);
  // If a block's type is declared as an argument in the schema, the message suggests using the
  // equals sign instead.
  EXPECT_EQ(Texts(diags)[0],
            "c5.hcl:1,1-7: Unsupported block type; Blocks of type \"source\" are not expected here. "
            "Did you mean to define argument \"source\"? If so, use the equals sign to assign it a "
            "value.");

  // The same three-label block is checked against schemas that expect 0, 1 and 4 labels. The
  // diagnostic points at the first label that is too many ("b" at 3-6, "c" at 7-10), or at the
  // opening brace when a label is missing.
  const struct {
    std::vector<std::string> labels;
    std::string text;
  } cases[] = {
      {{}, "c4.hcl:1,3-6: Extraneous label for a; No labels are expected for a blocks."},
      {{"x"}, "c4.hcl:1,7-10: Extraneous label for a; Only 1 labels (x) are expected for a blocks."},
      {{"x", "y", "z", "w"},
       "c4.hcl:1,15-16: Missing w for a; All a blocks must have 4 labels (x, y, z, w)."},
  };
  for (const auto& c : cases) {
    Diagnostics d;
    Parse("a \"b\" \"c\" \"d\" {\n}\n", "c4.hcl").Content(BodySchema{{}, {{"a", c.labels}}}, d);
    // A block gets one label diagnostic, however many labels are extra.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Text(), c.text);
  }
}

TEST(HclContentTest, PartialContentLeavesTheRestForALaterSchema) {
  BodyView body = Parse(
      "source = \"./m\"\nversion = \"1.0\"\ncidr = var.cidr\nlifecycle {}\nprovisioner \"x\" {}\n");
  Diagnostics diags;
  BodyView remain;
  // PartialContent takes only what the schema names and leaves the rest in remain without
  // reporting it.
  BodyContent first =
      body.PartialContent(BodySchema{{{"source", true}, {"version"}}, {{"lifecycle", {}}}}, &remain, diags);
  EXPECT_TRUE(diags.empty()) << diags.Text();
  EXPECT_EQ(first.attributes.size(), 2u);
  EXPECT_EQ(first.blocks.size(), 1u);

  // What the first schema took is hidden from the remainder.
  BodyContent rest = remain.Content(BodySchema{{{"cidr"}}, {{"provisioner", {"type"}}}}, diags);
  EXPECT_TRUE(diags.empty()) << diags.Text();
  ASSERT_EQ(rest.attributes.size(), 1u);
  EXPECT_EQ(rest.attributes[0].name, "cidr");
  ASSERT_EQ(rest.blocks.size(), 1u);
  EXPECT_EQ(rest.blocks[0].labels[0], "x");

  // remain still holds the provisioner block, so JustAttributes returns cidr and reports that
  // block. diags was empty before this call, so diags[0] is that report.
  std::vector<ContentAttribute> attrs = remain.JustAttributes(diags);
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(diags[0].Text(),
            "c1.hcl:5,1-12: Unexpected \"provisioner\" block; Blocks are not allowed here.");
}

TEST(HclContentTest, NestedBodiesReportMissingItemsAtTheirStart) {
  BodyView body = Parse("module \"m\" {\n  version = 1\n}\none { x = 1 }\nempty {}\n", "n.hcl");
  Diagnostics diags;
  BodyContent top = body.Content(
      BodySchema{{}, {{"module", {"name"}}, {"one", {}}, {"empty", {}}}}, diags);
  ASSERT_EQ(top.blocks.size(), 3u);
  const char* expected[] = {"n.hcl:1,12-12", "n.hcl:4,7-7", "n.hcl:5,7-7"};
  for (size_t i = 0; i < 3; ++i) {
    Diagnostics d;
    // Passing nullptr for the remainder is accepted. The missing required "source" must be
    // reported at the body's MissingItemRange, whether the body is labelled, on one line or empty.
    top.blocks[i].body.PartialContent(BodySchema{{{"source", true}}, {}}, nullptr, d);
    EXPECT_EQ(RangeText(top.blocks[i].body.MissingItemRange()), expected[i]);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(RangeText(*d[0].subject), expected[i]);
  }
}

TEST(HclContentTest, JustAttributesReportsTheFirstBlockOnly) {
  Diagnostics diags;
  std::vector<ContentAttribute> attrs =
      Parse("b = 2\nblock {}\na = 1\nother {}\n").JustAttributes(diags);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].name, "b");  // source order
  EXPECT_EQ(attrs[1].name, "a");
  EXPECT_EQ(Texts(diags), std::vector<std::string>{
                              "c1.hcl:2,1-6: Unexpected \"block\" block; Blocks are not allowed here."});
}

// The file, body and diagnostics go out of scope at the closing brace, and the test checks that
// the expression taken from them is still usable after that.
TEST(HclContentTest, UnevaluatedExpressionsOutliveTheParse) {
  ExprPtr expr;
  {
    Diagnostics diags;
    BodyView body(ParseConfig("value = upper(var.name)\n", "keep.hcl", diags));
    expr = body.JustAttributes(diags)[0].expr;
  }
  ASSERT_EQ(expr->kind, ExprKind::kFunctionCall);
  std::vector<Traversal> vars = Variables(*expr);
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(TraversalToString(vars[0]), "var.name");
  // Only the traversal "var.name" is a variable (8 characters, columns 15 to 23). The function
  // name "upper" is not one.
  EXPECT_EQ(RangeText(TraversalRange(vars[0])), "keep.hcl:1,15-23");
}

// Variables returns root traversals in walk order. Names bound by for-expressions are left out,
// including in nested ones. Splat and bare object keys stop or drop a traversal ("a[*].b" gives
// "a", key "n" gives nothing), but a parenthesised or dotted key counts. The string form writes
// large and small numbers in exponent form, drops the [true] and [null] steps, and writes legacy
// ".0" as "[0]".
TEST(HclTraversalTest, VariablesAreTheReferencesAnExpressionReads) {
  const struct {
    const char* expr;
    std::vector<std::string> refs;  // in walk order
  } cases[] = {
      {"[for k, v in x : \"${k}${v}${y}\" if k != z]", {"x", "y", "z"}},
      {"\"%{for x in y}${x}${z}%{endfor}\"", {"y", "z"}},
      {"a[*].b[c.d]", {"a", "c.d"}},
      {"f(g.h, i[\"j\"], l[0].m)", {"g.h", "i[\"j\"]", "l[0].m"}},
      {"{ (k) = v, n = o, p.q = 1 }", {"k", "v", "o", "p.q"}},
      {"[for a in b : [for c in a : c + d + a]]", {"b", "d"}},
      {"k.*.l", {"k"}},
      {"x[*][y]", {"x", "y"}},
      {"-x.y ? z : w", {"x.y", "z", "w"}},
      {"m[\"a\\\"b\"][1000000][0.00001][0.0001][1.5][true][null].c", {"m[\"a\\\"b\"][1e+06][1e-05][0.0001][1.5].c"}},
      {"local.x.0.y", {"local.x[0].y"}},
      {"\"plain\" == 1", {}},
  };
  for (const auto& c : cases) {
    Diagnostics diags;
    ExprPtr e = ParseExpression(c.expr, "v.hcl", diags);
    ASSERT_TRUE(diags.empty()) << c.expr << ": " << diags.Text();
    std::vector<std::string> got;
    // Each traversal is turned into text before comparing, so the cases can state references as
    // plain strings.
    for (Traversal t : Variables(*e)) got.push_back(TraversalToString(t));
    EXPECT_EQ(got, c.refs) << c.expr;
  }
}

// Positions are {line, column, byte}. A diagnostic with no subject prints no location. A range
// over two lines prints line,column at both ends, while a range on one line prints only the column
// span.
TEST(HclDiagnosticsTest, TextForms) {
  Diagnostics diags;
  EXPECT_EQ(diags.Text(), "no diagnostics");
  diags.AddError("S", "D", std::nullopt);
  EXPECT_EQ(diags.Text(), "S; D");
  diags.AddError("S2", "D2", Range{"f", {1, 2, 3}, {2, 5, 9}});
  EXPECT_EQ(diags.Text(), "S; D, and 1 other diagnostic(s)");
  EXPECT_EQ(diags[1].Text(), "f:1,2-2,5: S2; D2");
  EXPECT_EQ(RangeText(Range{"f", {3, 4, 10}, {3, 9, 15}}), "f:3,4-9");
}

}  // namespace
}  // namespace quodra::platform::hcl
