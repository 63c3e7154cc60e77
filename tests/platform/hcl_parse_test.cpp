// The parser on input it must refuse: the diagnostics a user sees (count and
// the first one's text, as HCL renders it), the nesting limit, and the
// literal values and the expression entry point on valid input.
#include <string>

#include <gtest/gtest.h>

#include "platform/hcl/ast.h"
#include "platform/hcl/parser.h"
#include "platform/hcl/traversal.h"

namespace quodra::platform::hcl {
namespace {

// Builds the deep inputs below by joining n copies of s. An n of zero or less gives the empty
// string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One input the parser must reject, with the total number of diagnostics it yields and the full
// rendered text of the first one.
struct MalformedCase {
  const char* src;
  size_t count;       // diagnostics in all
  const char* first;  // the text of the first one
};

// Expected texts as the reference implementation reports them for the same
// input.
const MalformedCase kMalformed[] = {
    {"a = \"abc", 1,
     "t.hcl:1,9-9: Unterminated template string; No closing marker was found for the string."},
    {"a = \"abc\nb = 1\n", 3,
     "t.hcl:1,9-2,1: Invalid multi-line string; Quoted strings may not be split over multiple lines. To produce a multi-line string, either use the \\n escape to represent a newline character or use the \"heredoc\" multi-line template syntax."},
    {"a = <<EOT\nabc\n", 1,
     "t.hcl:3,1-1: Unterminated template string; No closing marker was found for the string."},
    {"a = <<EOT\nabc\nEOT", 1,
     "t.hcl:3,4-4: Unterminated template string; No closing marker was found for the string."},
    {"a = \"${x\"", 1,
     "t.hcl:1,6-8: Unclosed template interpolation sequence; There is no closing brace for this interpolation sequence before the end of the quoted template. This might be caused by incorrect nesting inside the given expression."},
    {"a = \"${x", 1,
     "t.hcl:1,6-8: Unclosed template interpolation sequence; There is no closing brace for this interpolation sequence before the end of the file. This might be caused by incorrect nesting inside the given expression."},
    {"a = \"${ x y }\"", 1,
     "t.hcl:1,11-12: Extra characters after interpolation expression; Expected a closing brace to end the interpolation expression, but found extra characters.\n\nThis can happen when you include interpolation syntax for another language, such as shell scripting, but forget to escape the interpolation start token. If this is an embedded sequence for another language, escape it by starting with \"$${\" instead of just \"${\"."},
    {"a 1\n", 1,
     "t.hcl:1,1-2: Argument or block definition required; An argument or block definition is required here. To set an argument, use the equals sign \"=\" to introduce the argument value."},
    {"a\nb = 1\n", 1,
     "t.hcl:1,1-2: Argument or block definition required; An argument or block definition is required here. To set an argument, use the equals sign \"=\" to introduce the argument value."},
    {"a {\n  b = 1\n", 1,
     "t.hcl:1,3-4: Unclosed configuration block; There is no closing brace for this block before the end of the file. This may be caused by incorrect brace nesting elsewhere in this file."},
    {"a = 1\n}\n", 1,
     "t.hcl:2,1-2: Argument or block definition required; An argument or block definition is required here."},
    {"a = {b = 1\n", 1,
     "t.hcl:2,1-1: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = [1, 2\n", 1,
     "t.hcl:1,5-6: Unterminated tuple constructor expression; There is no corresponding closing bracket before the end of the file. This may be caused by incorrect bracket nesting elsewhere in this file."},
    {"a = f(1\n", 1,
     "t.hcl:1,5-7: Unterminated function call; There is no closing parenthesis for this function call before the end of the file. This may be caused by incorrect parethesis nesting elsewhere in this file."},
    {"a = (1\n", 1,
     "t.hcl:2,1-1: Unbalanced parentheses; Expected a closing parenthesis to terminate the expression."},
    {"a = \"\\q\"", 1,
     "t.hcl:1,6-8: Invalid escape sequence; The symbol \"q\" is not a valid escape sequence selector."},
    {"a = \"\\u12\"", 1,
     "t.hcl:1,6-10: Invalid escape sequence; The \\u escape sequence must be followed by four hexadecimal digits."},
    {"a = \"\\uD800\"", 1,
     "t.hcl:1,6-12: Invalid escape sequence; Cannot encode character U+d800 in UTF-8."},
    {"a = \"\\U00110000\"", 1,
     "t.hcl:1,6-16: Invalid escape sequence; Cannot encode character U+110000 in UTF-8."},
    {"a = \"\377\"", 2,
     "t.hcl:1,6-7: Invalid character encoding; All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in your editor."},
    {"a = \303\n", 2,
     "t.hcl:1,5-6: Invalid character encoding; All input files must be UTF-8 encoded. Ensure that UTF-8 encoding is selected in your editor."},
    {"a = @\n", 2,
     "t.hcl:1,5-6: Invalid character; This character is not used within the language."},
    {"a = 'x'\n", 2,
     "t.hcl:1,5-6: Invalid character; Single quotes are not valid. Use double quotes (\") to enclose strings."},
    {"a = `x`\n", 2,
     "t.hcl:1,5-6: Invalid character; The \"`\" character is not valid. To create a multi-line string, use the \"heredoc\" syntax, like \"<<EOT\"."},
    {"a = 1;\n", 2,
     "t.hcl:1,6-7: Invalid character; The \";\" character is not valid. Use newlines to separate arguments and blocks, and commas to separate items in collection values."},
    {"a = x & y\n", 2,
     "t.hcl:1,7-8: Unsupported operator; Bitwise operators are not supported. Did you mean boolean AND (\"&&\")?"},
    {"a = \"%{ if x }\"", 1,
     "t.hcl:1,15-16: Unexpected end of template; The if directive at t.hcl:1,6-15 is missing its corresponding endif directive."},
    {"a = \"%{ endif }\"", 1,
     "t.hcl:1,6-16: Unexpected endif directive; The control directives within this template are unbalanced."},
    {"a = \"%{ if x }%{ else }%{ else }%{ endif }\"", 2,
     "t.hcl:1,24-33: Unexpected else directive; Already in the else clause for the if started at t.hcl:1,6-15."},
    {"a = \"%{ foo }\"", 1,
     "t.hcl:1,9-12: Invalid template control keyword; \"foo\" is not a valid template control keyword. Did you mean \"for\"?"},
    {"a = \"%{ for in x }%{ endfor }\"", 2,
     "t.hcl:1,16-17: Invalid 'for' directive; For directive requires 'in' keyword after names."},
    {"a = [for x in y]\n", 1,
     "t.hcl:1,16-17: Invalid 'for' expression; For expression requires a colon after the collection expression."},
    {"a = {for k in x : k}\n", 1,
     "t.hcl:1,19-20: Invalid 'for' expression; Key expression is required when building an object."},
    {"a = [for k in x : k => k]\n", 1,
     "t.hcl:1,19-20: Invalid 'for' expression; Key expression is not valid when building a tuple."},
    {"a { b = 1, c = 2 }\n", 1,
     "t.hcl:1,10-11: Invalid single-argument block definition; Single-line block syntax can include only one argument definition. To define multiple arguments, use the multi-line block syntax with one argument definition per line."},
    {"a { b = 1\n}\n", 1,
     "t.hcl:1,10-2,1: Invalid single-argument block definition; An argument definition on the same line as its containing block creates a single-line block definition, which must also be closed on the same line. Place the block's closing brace immediately after the argument definition."},
    {"a { d {} }\n", 1,
     "t.hcl:1,5-8: Argument definition required; A single-line block definition can contain only a single argument. If you meant to define argument \"d\", use an equals sign to assign it a value. To define a nested block, place it on a line of its own within its parent block."},
    {"b \"${c}\" {\n}\n", 1,
     "t.hcl:1,4-6: Invalid string literal; Template sequences are not allowed in this string. To include a literal \"$\", double it (as \"$$\") to escape it."},
    {"a b c", 1,
     "t.hcl:1,6-6: Invalid block definition; Either a quoted string block label or an opening brace (\"{\") is expected here."},
    {"a = 1 b = 2\n", 1,
     "t.hcl:1,7-8: Missing newline after argument; An argument definition must end with a newline."},
    {"a = 1, b = 2\n", 1,
     "t.hcl:1,6-7: Unexpected comma after argument; Argument definitions must be separated by newlines, not commas. An argument definition must end with a newline."},
    {"a = x ? y\n", 1,
     "t.hcl:1,10-2,1: Missing false expression in conditional; The conditional operator (...?...:...) requires a false expression, delimited by a colon."},
    {"a = f(a...,b)\n", 1,
     "t.hcl:1,8-11: Missing closing parenthesis; An expanded function argument (with ...) must be immediately followed by closing parentheses."},
    {"a = x.\n", 1,
     "t.hcl:1,7-2,1: Invalid attribute name; An attribute name is required after a dot."},
    {"a = a.0.1\n", 1,
     "t.hcl:1,7-10: Invalid legacy index syntax; When using the legacy index syntax, chaining two indexes together is not permitted. Use the proper index syntax instead, like [0][1]."},
    {"a = 1.5.3\n", 1,
     "t.hcl:1,5-10: Invalid number literal; Failed to recognize the value of this number literal."},
    {"a = x[1\n", 1,
     "t.hcl:2,1-1: Missing close bracket on index; The index operator must end with a closing bracket (\"]\")."},
    {"a = 1\na = 2\n", 1,
     "t.hcl:2,1-2: Attribute redefined; The argument \"a\" was already set at t.hcl:1,1-2. Each argument may be set only once."},
    {"a {\n}x\n", 1,
     "t.hcl:2,2-3: Missing newline after block definition; A block definition must end with a newline."},
    {"a = [1 2]\n", 1,
     "t.hcl:1,8-9: Missing item separator; Expected a comma to mark the beginning of the next item."},
    {"a = {a = 1 b = 2}\n", 1,
     "t.hcl:1,12-13: Missing attribute separator; Expected a newline or comma to mark the beginning of the next attribute."},
    {"a = {a}\n", 1,
     "t.hcl:1,7-8: Missing key/value separator; Expected an equals sign (\"=\") to mark the beginning of the attribute value."},
    {"a = \n", 1,
     "t.hcl:1,5-2,1: Invalid expression; Expected the start of an expression, but found an invalid expression token."},
    {"a = x.*.*.y\n", 1,
     "t.hcl:1,9-10: Nested splat expression not allowed; A splat expression (*) cannot be used inside another attribute-only splat expression."},
    {"a = [1,\n", 1,
     "t.hcl:2,1-1: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = [\n", 1,
     "t.hcl:2,1-1: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = {\n", 1,
     "t.hcl:2,1-1: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = {", 1,
     "t.hcl:1,6-6: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = f(1,\n", 1,
     "t.hcl:2,1-1: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = f(\n", 1,
     "t.hcl:2,1-1: Missing expression; Expected the start of an expression, but found the end of the file."},
    {"a = {a = 1", 1,
     "t.hcl:1,5-6: Unterminated object constructor expression; There is no corresponding closing brace before the end of the file. This may be caused by incorrect brace nesting elsewhere in this file."},
    {"a = {a = 1,", 1,
     "t.hcl:1,12-12: Missing expression; Expected the start of an expression, but found the end of the file."},
};

// For every table entry, the parse must still return a file and report errors. The first
// diagnostic's Text() is compared whole, as "name:line,col-col: summary; detail". The end position
// repeats the line only when it differs: "t.hcl:1,9-2,1" spans two lines, while "t.hcl:1,9-9" is
// an empty range at column 9.
TEST(HclParseTest, MalformedInputIsReportedWithRangeSummaryAndDetail) {
  for (const MalformedCase& c : kMalformed) {
    Diagnostics diags;
    std::shared_ptr<const File> file = ParseConfig(c.src, "t.hcl", diags);
    // ASSERT ends the whole test here, so a null file for one entry hides the results of every
    // entry after it.
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(diags.HasErrors()) << c.src;
    // Some entries expect two diagnostics, such as "a = @\n". Only the first one's text is pinned;
    // the rest are counted but not compared.
    EXPECT_EQ(diags.size(), c.count) << c.src;
    // The guard keeps diags[0] in range when the error checks above have already failed on an
    // empty list.
    if (!diags.empty()) {
      EXPECT_EQ(diags[0].Text(), c.first) << c.src;
    }
  }
}

// Every construct that nests is pushed past kMaxNestingDepth and must stop with the same first
// diagnostic instead of crashing. This covers brackets, blocks, chains that nest only in the tree
// (operator and index chains), and template interpolations and directives.
TEST(HclParseTest, NestingBeyondTheLimitIsAnErrorNotACrash) {
  const int n = kMaxNestingDepth + 50;
  // Sources are built at run time with Repeat, so the field is a std::string. With n levels,
  // "tuples" becomes "a = " followed by n "[" and then n "]".
  const struct {
    const char* what;
    std::string src;
  } cases[] = {
      {"parentheses", "a = " + Repeat("(", n) + "1" + Repeat(")", n) + "\n"},
      {"tuples", "a = " + Repeat("[", n) + Repeat("]", n) + "\n"},
      {"objects", "a = " + Repeat("{b = ", n) + "1" + Repeat("}", n) + "\n"},
      {"calls", "a = " + Repeat("f(", n) + Repeat(")", n) + "\n"},
      {"negations", "a = " + Repeat("!", n) + "x\n"},
      {"operator chain", "a = 1" + Repeat(" + 1", n) + "\n"},
      {"index chain", "a = x" + Repeat("[y]", n) + "\n"},
      {"conditionals", "a = " + Repeat("x ? y : ", n) + "z\n"},
      {"blocks", Repeat("b {\n", n) + Repeat("}\n", n)},
      {"interpolations", "a = " + Repeat("\"${", n) + "1" + Repeat("}\"", n) + "\n"},
      {"directives", "a = \"" + Repeat("%{ if x }", n) + Repeat("%{ endif }", n) + "\"\n"},
      {"unclosed, very deep", "a = " + Repeat("(", 200000)},
  };
  // The last case, 200000 unclosed parentheses, must also report the nesting error first, ahead of
  // any error about the unterminated expression.
  for (const auto& c : cases) {
    Diagnostics diags;
    ParseConfig(c.src, "deep.hcl", diags);
    ASSERT_FALSE(diags.empty()) << c.what;
    // Only the first diagnostic is checked; whatever follows it may vary.
    EXPECT_EQ(diags[0].summary, "Nesting too deep") << c.what;
    // The expected detail hardcodes 256, so this string must change along with the limit the
    // parser reports.
    EXPECT_EQ(diags[0].detail,
              "This configuration is nested more than 256 levels deep, which is more than the "
              "parser accepts.")
        << c.what;
  }
}

// Ten levels under the limit, a nested expression and nested blocks in one file must both parse
// with no diagnostics.
TEST(HclParseTest, NestingBelowTheLimitParses) {
  const int n = kMaxNestingDepth - 10;
  Diagnostics diags;
  auto file = ParseConfig("a = " + Repeat("(", n) + "1" + Repeat(")", n) + "\n" +
                              Repeat("b {\n", n) + Repeat("}\n", n),
                          "deep.hcl", diags);
  // Streaming diags.Text() into the failure message shows exactly what was reported if this check
  // fails.
  EXPECT_TRUE(diags.empty()) << diags.Text();
  const Expression* e = file->body().attributes[0].expr;
  // height counts the nodes down the deepest path: n parentheses plus the literal inside. So n
  // wrapping levels give n + 1.
  EXPECT_EQ(e->height, n + 1);
  // Following inner n times must land on the literal "1". This shows each parenthesis level became
  // its own ParenthesesExpr node.
  for (int i = 0; i < n; ++i) e = e->As<ParenthesesExpr>().inner;
  EXPECT_EQ(e->As<LiteralExpr>().value.text, "1");
}

// Literals keep the exact text they were written with, alongside the value decoded from it.
TEST(HclParseTest, LiteralsKeepTheirSourceTextAndDecodedValue) {
  Diagnostics diags;
  auto file = ParseConfig(
      "n = 3.14159265358979323846264338327950288419716939937510582097494459\n"
      "big = 1e400\n"
      "s = \"a\\u0301\\t$${x} %%{y}\"\n"  // combining accent: NFC makes it one character
      "h = <<-EOT\n    x\n      y\n    EOT\n",
      "lit.hcl", diags);
  // ASSERT stops the test on any diagnostic, since the As<> casts below assume the parse
  // succeeded.
  ASSERT_TRUE(diags.empty()) << diags.Text();
  const Body& body = file->body();
  const LiteralValue& n = body.attributes[0].expr->As<LiteralExpr>().value;
  EXPECT_EQ(n.kind, LiteralKind::kNumber);
  EXPECT_EQ(n.text, "3.14159265358979323846264338327950288419716939937510582097494459");
  // The text keeps every digit as written, while number() gives the nearest double.
  EXPECT_DOUBLE_EQ(n.number(), 3.141592653589793);
  // 1e400 is beyond the range of a double, yet it parses with no diagnostic and keeps its text
  // unchanged.
  EXPECT_EQ(body.attributes[1].expr->As<LiteralExpr>().value.text, "1e400");

  // The quoted string becomes five literal parts, and joining their texts gives the decoded
  // string. The \t escape becomes a tab, and the doubled $$ and %% give literal "${x}" and "%{y}".
  const auto& s = body.attributes[2].expr->As<TemplateExpr>();
  ASSERT_EQ(s.parts.size(), 5u);  // one literal per source token
  std::string text;
  // As<LiteralExpr> on every part shows none of them became an interpolation or a directive,
  // because the markers were escaped.
  for (const Expression* p : s.parts) text += p->As<LiteralExpr>().value.text;
  EXPECT_EQ(text, "\u00e1\t${x} %{y}");

  // The <<- heredoc removes the four leading spaces its lines share. "    x" and "      y" become
  // "x\n" and "  y\n", one part per line, and the closing marker line adds no part.
  const auto& h = body.attributes[3].expr->As<TemplateExpr>();
  ASSERT_EQ(h.parts.size(), 2u);
  EXPECT_EQ(h.parts[0]->As<LiteralExpr>().value.text, "x\n");
  EXPECT_EQ(h.parts[1]->As<LiteralExpr>().value.text, "  y\n");
}

// Ranges the tree derives from the source instead of storing them: an
// attribute's name and "=" (with blanks and block comments between them, a
// multi-line one included), a block's braces and a call's name and
// parentheses.
TEST(HclParseTest, DerivedRangesPointAtTheirTokens) {
  Diagnostics diags;
  const std::string src = "a /* c\n d */\t= f (1)\nb \"l\" { c /**/ = 2 }\n";
  auto file = ParseConfig(src, "r.hcl", diags);
  ASSERT_TRUE(diags.empty()) << diags.Text();
  // at() slices src by a range's byte offsets [begin, end). A single-token range must therefore
  // slice to exactly that token.
  auto at = [&](SrcRange r) { return std::string(src.substr(r.begin, r.end - r.begin)); };
  const Attribute& a = file->body().attributes[0];
  EXPECT_EQ(at(a.NameRange()), "a");
  // find('=') gives the first equals sign, which belongs to attribute a. The nested attribute c is
  // checked with rfind for the last one.
  EXPECT_EQ(a.EqualsRange().begin, src.find('='));
  EXPECT_EQ(at(a.EqualsRange()), "=");
  // "f (1)" has a space before its parenthesis. The name range must stop at "f", and the
  // open-paren range must begin at the "(".
  const auto& call = a.expr->As<FunctionCallExpr>();
  EXPECT_EQ(at(call.NameRange()), "f");
  EXPECT_EQ(call.OpenParenRange().begin, src.find('('));
  EXPECT_EQ(call.CloseParenRange().begin, src.find(')'));
  EXPECT_EQ(at(call.CloseParenRange()), ")");

  const Block& b = file->body().blocks[0];
  EXPECT_EQ(at(b.OpenBraceRange()), "{");
  EXPECT_EQ(at(b.CloseBraceRange()), "}");
  // A block's full range runs from its type name through its close brace, labels included, and
  // stops before the newline.
  EXPECT_EQ(at(b.FullRange()), "b \"l\" { c /**/ = 2 }");
  const Attribute& c = b.body->attributes[0];
  EXPECT_EQ(at(c.NameRange()), "c");
  EXPECT_EQ(c.EqualsRange().begin, src.rfind('='));
}

// ParseExpression reads one expression. Surrounding blank lines and indentation are accepted but
// excluded from its range.
TEST(HclParseTest, ExpressionEntryPointParsesOneWholeExpression) {
  Diagnostics diags;
  ExprPtr e = ParseExpression("\n  var.a[0] + local.b\n", "e.hcl", diags);
  ASSERT_TRUE(diags.empty()) << diags.Text();
  ASSERT_EQ(e->kind, ExprKind::kBinaryOp);
  EXPECT_EQ(RangeText(e->range), "e.hcl:2,3-21");
  // Variables returns the root traversals the expression reads: var.a[0] and local.b. vars[0]
  // keeps its index step when printed.
  std::vector<Traversal> vars = Variables(*e);
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(TraversalToString(vars[0]), "var.a[0]");

  Diagnostics bad;
  // "1 + x" parses completely, and the leftover "y" at column 7 is reported as an error rather
  // than dropped.
  ParseExpression("1 + x y", "e.hcl", bad);
  EXPECT_EQ(bad.Text(),
            "e.hcl:1,7-8: Extra characters after expression; An expression was successfully "
            "parsed, but extra characters were found after it.");
}

}  // namespace
// A file of garbage is read only until its first errors: the parse stops
// at the limit and says so, whether the lexer or the parser finds them.
TEST(HclParseTest, TooManyErrorsStopTheParse) {
  // One input floods the lexer with 100000 control bytes, and the other floods the parser with
  // 100000 lines of "a = )". Both are far past the error limit.
  std::string invalidChars(100000, '\x01');
  std::string badStatements;
  for (int i = 0; i < 100000; ++i) badStatements += "a = )\n";
  for (const std::string& src : {invalidChars, badStatements}) {
    Diagnostics diags;
    ParseConfig(src, "t.hcl", diags);
    // At most kMaxFileErrors errors are kept, plus one closing "Too many errors" diagnostic, which
    // must be the last entry.
    EXPECT_LE(diags.size(), kMaxFileErrors + 1);
    EXPECT_TRUE(diags.truncated());
    EXPECT_EQ(diags.list().back().summary, "Too many errors");
    // Text() summarises the dropped diagnostics as a count instead of listing them, and says the
    // rest of the file was not read.
    EXPECT_TRUE(diags.Text().ends_with(", and 100 other diagnostic(s); too many errors, the rest of the file was not read"))
        << diags.Text();
  }
  Diagnostics few;
  // Fifty bad bytes stay under the limit, so no diagnostic is dropped and truncated() stays false.
  ParseConfig(std::string(50, '\x01'), "t.hcl", few);
  EXPECT_FALSE(few.truncated());
  EXPECT_EQ(few.size(), 51u);  // each character, and the parser's error at the first
}

}  // namespace quodra::platform::hcl
