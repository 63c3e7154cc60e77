// The standard functions called through the function-call rules, one table
// per group.
#include <set>

#include <gtest/gtest.h>

#include "hcl/functions_stdlib_test_support.h"

namespace quodra::hcl::functions::testing {
namespace {

// Checks the standard function library by calling each function by name through the function-call
// rules and comparing the rendered outcome with an expected string. Each case gives a function
// name, its arguments and the expected text. That text is one of three things: a JSON object
// holding the value and its type, an "error: " line carrying the exact diagnostic wording, or a
// rendering such as cty.UnknownVal(cty.String) when the result is not yet known. Str places its
// argument between quotes without escaping it, so the expected text must already be JSON-escaped:
// Str("a\\nb") stands for a result that holds a real newline.
std::string Str(std::string_view s) { return R"({"value":")" + std::string(s) + R"(","type":"string"})"; }
// Like Str, this puts the text in unchanged and unquoted, so the digits must match the printed
// result character for character: Num("2") matches a result printed as 2, and would not match one
// printed as 2.0.
std::string Num(std::string_view n) { return R"({"value":)" + std::string(n) + R"(,"type":"number"})"; }

// Pins the registry's contents: its size, uniqueness, that every listed name resolves, and that
// lookups outside it fail.
TEST(StandardFunctionsTest, NamesAndLookup) {
  const auto& names = StandardFunctionNames();
  // The exact count fails the test whenever a function is added to or removed from the table, so
  // this number must change along with it.
  EXPECT_EQ(names.size(), 38u);
  // Copying into a set drops repeats, so equal sizes mean no name appears twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const auto& name : names) EXPECT_TRUE(StandardFunction(name).has_value()) << name;
  // The empty string must not resolve, and "Upper" must not resolve even though "upper" is called
  // below, which shows that lookup matches case exactly.
  for (const char* other : {"length", "element", "tostring", "md5", "file", "", "Upper"}) {
    EXPECT_FALSE(StandardFunction(other).has_value()) << other;
  }
}

TEST(StandardFunctionsTest, StringGroup) {
  // Several cases below count this as a single unit: substr, reverse and format's width all treat
  // the two code points as one.
  const std::string flag = "\U0001F1E9\U0001F1EA";  // one cluster of two code points
  const std::string gUmlaut = "g\u0308";           // no precomposed form: stays two code points
  // upper maps U+01C6 to U+01C4 and leaves ß unchanged rather than expanding it. lower maps U+0130
  // to a plain "i". substr counts in whole clusters. A negative offset counts back from the end:
  // with "hello" and -3 it starts at index 2, so length 2 gives "ll". An offset of -10 clamps to
  // 0, and a length of -1 runs to the end. A number argument is converted to its text first.
  // replace matches literally and left to right without overlap, so replacing "aa" in "aaa" gives
  // "ba". An empty search string inserts the replacement at both ends and between each pair of
  // characters.
  RunCases({
      {"upper", {S("a\u00df\u01c6\u00e9z")}, Str("A\u00df\u01c4\u00c9Z")},
      {"lower", {S("\u00c0B\u0130")}, Str("\u00e0bi")},
      {"upper", {Value::Null(Type::String())}, "error: Invalid value for \"str\" parameter: argument must not be null."},

      {"substr", {S("hello"), N("1"), N("3")}, Str("ell")},
      {"substr", {S("hello"), N("-3"), N("2")}, Str("ll")},
      {"substr", {S("hello"), N("-10"), N("3")}, Str("hel")},
      {"substr", {S("hello"), N("1"), N("-1")}, Str("ello")},
      {"substr", {S("hello"), N("5"), N("2")}, Str("")},
      {"substr", {S("hello"), N("2"), N("0")}, Str("")},
      {"substr", {S("hello"), N("-2"), N("0")}, Str("")},
      {"substr", {S("hello"), N("1"), N("100")}, Str("ello")},
      {"substr", {S("a" + gUmlaut + flag + "b"), N("1"), N("2")}, Str(gUmlaut + flag)},
      {"substr", {S("a" + flag), N("-1"), N("1")}, Str(flag)},
      {"substr", {S("hello"), N("1.5"), N("1")},
       "error: Call to function \"substr\" failed: value must be a whole number, between -9223372036854775808 and "
       "9223372036854775807."},
      {"substr", {N("12345"), N("1"), N("2")}, Str("23")},

      {"replace", {S("a-b-c"), S("-"), S("+")}, Str("a+b+c")},
      {"replace", {S("aaa"), S("aa"), S("b")}, Str("ba")},
      {"replace", {S("a.c"), S("."), S("x")}, Str("axc")},
      {"replace", {S("ab"), S(""), S("-")}, Str("-a-b-")},

      {"split", {S(","), S("a,b,,c")}, R"({"value":["a","b","","c"],"type":["list","string"]})"},
      {"split", {S(","), S("abc")}, R"({"value":["abc"],"type":["list","string"]})"},
      {"split", {S(","), S("")}, R"({"value":[""],"type":["list","string"]})"},
      {"split", {S(""), S("ab")}, R"({"value":["a","b"],"type":["list","string"]})"},

      {"join", {S("-"), J(R"(["a","b"])", R"(["list","string"])"), J(R"(["c"])", R"(["list","string"])")},
       Str("a-b-c")},
      {"join", {S("-"), J("[]", R"(["list","string"])")}, Str("")},
      {"join", {S("-")}, "error: Call to function \"join\" failed: at least one list is required."},
      {"join", {S("-"), J(R"(["a",null])", R"(["list","string"])")},
       "error: Invalid value for \"lists\" parameter: element 1 is null; cannot concatenate null values."},
      {"join", {S("-"), J(R"(["a"])", R"(["list","string"])"), J(R"([null])", R"(["list","string"])")},
       "error: Invalid value for \"lists\" parameter: element 0 of list 2 is null; cannot concatenate null values."},
      {"join", {S("-"), Value::TupleVal({S("a"), Value::Unknown(Type::String())})}, "cty.UnknownVal(cty.String)"},

      {"trim", {S(" \t a b \n")}, Str("a b")},
      {"trimspace", {S("\u00a0\u2003x\u3000")}, Str("x")},
      {"trim", {S(" a "), S("a")}, "error: Function \"trim\" expects only 1 argument(s)."},
      {"trimprefix", {S("foofoobar"), S("foo")}, Str("foobar")},
      {"trimprefix", {S("bar"), S("foo")}, Str("bar")},
      {"trimsuffix", {S("barfoofoo"), S("foo")}, Str("barfoo")},
      {"trimsuffix", {S("oo"), S("foo")}, Str("oo")},

      {"chomp", {S("a\n\r\n\r")}, Str("a")},
      {"chomp", {S("a\nb\n")}, Str("a\\nb")},

      {"indent", {N("2"), S("a\nb\n")}, Str("a\\n  b\\n  ")},
      {"indent", {N("0"), S("a\nb")}, Str("a\\nb")},
      {"indent", {N("-1"), S("a\nb")}, "error: Invalid value for \"spaces\" parameter: must not be negative."},
      {"indent", {N("10001"), S("a\nb")}, "error: Invalid value for \"spaces\" parameter: must be at most 10000."},
      {"indent", {N("1e10"), S("a\nb")}, "error: Invalid value for \"spaces\" parameter: must be at most 10000."},

      {"title", {S("hello world-foo_bar x.y 3d")}, Str("Hello World-Foo_bar X.Y 3d")},
      {"title", {S("\u00e9lan \u01c6x")}, Str("\u00c9lan \u01c5x")},

      {"reverse", {S("abc")}, Str("cba")},
      {"reverse", {S("a" + gUmlaut + flag + "b")}, Str("b" + flag + gUmlaut + "a")},
      {"reverse", {J(R"(["a"])", R"(["list","string"])")},
       "error: Invalid value for \"str\" parameter: string required."},
  });
}

// Exercises format's verbs, flags, widths, precisions and argument indexes, along with each error
// message format raises.
TEST(StandardFunctionsTest, FormatVerbs) {
  // Integer verbs print exact values of any size. %X of -255 gives -FF, with the sign ahead of the
  // digits. %.0d of zero prints nothing. Values made from doubles print their exact binary
  // expansion, so 0.1 at %.20f shows 0.10000000000000000555. %.0f rounds exact ties to even: 0.5,
  // 1.5 and 2.5 give 0, 2 and 2. %g keeps 100000 in fixed form but writes 1000000 as 1e+06. Width
  // and precision count clusters, not bytes. After %[2], a plain %s takes argument 3. A width
  // written after the index, as in %[2]5s, is rejected.
  RunCases({
      {"format", {S("%s and %v"), S("a"), N("1.5")}, Str("a and 1.5")},
      {"format", {S("100%% %d"), N("7")}, Str("100% 7")},
      {"format", {S("%5d|%-5d|%05d|%+d|% d"), N("3"), N("3"), N("-3"), N("3"), N("3")},
       Str("    3|3    |-0003|+3| 3")},
      {"format", {S("%b %o %x %X %#x %#o %#b"), N("5"), N("8"), N("255"), N("-255"), N("255"), N("8"), N("5")},
       Str("101 10 ff -FF 0xff 010 0b101")},
      {"format", {S("%.3d|%8.3d|%.0d|"), N("7"), N("7"), N("0")}, Str("007|     007||")},
      {"format", {S("%d"), N("123456789012345678901234567890")}, Str("123456789012345678901234567890")},
      {"format", {S("%x"), N("123456789012345678901234567890")}, Str("18ee90ff6c373e0ee4e3f0ad2")},
      {"format", {S("%d"), S("12")}, Str("12")},
      {"format", {S("%e|%E|%f|%g|%G"), N("1234.5678"), N("1234.5678"), N("1234.5678"), N("1234.5678"), N("1e-7")},
       Str("1.234568e+03|1.234568E+03|1234.567800|1234.5678|1E-07")},
      {"format", {S("%.2f %.2f %.0f %.0f %.0f"), N("2.675"), N("2.665"), N("0.5"), N("1.5"), N("2.5")},
       Str("2.67 2.67 0 2 2")},
      // Numbers print from their exact binary value, at any magnitude and
      // precision.
      {"format", {S("%.3f %.3f %.30f"), N("0.0015"), N("0.0005"), N("0.0015")},
       Str("0.002 0.000 0.001500000000000000000000000000")},
      {"format", {S("%.17g %.20f %d %.3e"), Value::NumberVal(platform::cty::Number::FromDouble(5e-324)),
                  Value::NumberVal(platform::cty::Number::FromDouble(0.1)),
                  Value::NumberVal(platform::cty::Number::FromDouble(1e23)), N("1e-4000")},
       Str("4.9406564584124654e-324 0.10000000000000000555 99999999999999991611392 1.000e-4000")},
      {"format", {S("%10.3e|%-10.1f|%010.2f|%+.1e"), N("3.14159"), N("3.14159"), N("-3.14159"), N("0")},
       Str(" 3.142e+00|3.1       |-000003.14|+0.0e+00")},
      {"format", {S("%g %g %.3g %g"), N("100000"), N("1000000"), N("1234567"), N("0")}, Str("100000 1e+06 1.23e+06 0")},
      {"format", {S("%v %v %v %v"), N("1000000"), N("123456"), N("0.0001"), N("0.00001")},
       Str("1e+06 123456 0.0001 1e-05")},
      {"format", {S("%v %v %v"), B(true), Value(), J("[1,2]", R"(["list","number"])")}, Str("true null [1,2]")},
      {"format", {S("%#v %v"), S("a"), S("a<b")}, Str("\\\"a\\\" a\\u003cb")},
      {"format", {S("%q"), S("a\"b<")}, Str(R"(\"a\\\"b\\u003c\")")},
      {"format", {S("%s %s %q"), N("1.5"), B(true), N("5")}, Str(R"(1.5 true \"5\")")},
      {"format", {S("%5s|%-5s|%05s|%.2s|"), S("ab"), S("ab"), S("ab"), S("h\u00e9llo")}, Str("   ab|ab   |000ab|h\u00e9|")},
      {"format", {S("%3s|"), S("\U0001F1E9\U0001F1EA")}, Str("  \U0001F1E9\U0001F1EA|")},
      {"format", {S("%.2q|%.0s|"), S("abc"), S("abc")}, Str(R"(\"ab\"||)")},
      {"format", {S("%t %t"), B(true), S("false")}, Str("true false")},
      {"format", {S("%[2]s %[1]s %s"), S("a"), S("b")}, Str("b a b")},
      {"format", {S("%5[2]s"), S("a"), S("b")}, Str("    b")},
      {"format", {S("%s"), Value::Unknown(Type::String())}, "cty.UnknownVal(cty.String)"},
      {"format", {S("%v"), Value::TupleVal({Value::Unknown(Type::Number())})}, "cty.UnknownVal(cty.String)"},

      {"format", {S("%y"), N("1")}, "error: Call to function \"format\" failed: unsupported format verb 'y' in \"%y\" at offset 0."},
      {"format", {S("%s %s"), S("a")},
       "error: Call to function \"format\" failed: not enough arguments for \"%s\" at 3: need index 2 but have 1 total."},
      {"format", {S("%[3]s"), S("a")},
       "error: Call to function \"format\" failed: not enough arguments for \"%[3]s\" at 0: need index 3 but have 1 total."},
      {"format", {S("%s"), S("a"), S("b")},
       "error: Invalid value for \"args\" parameter: too many arguments; only 1 used by format string."},
      {"format", {S("abc"), S("a")},
       "error: Invalid value for \"args\" parameter: too many arguments; no verbs in format string."},
      {"format", {S("%d"), Value()},
       "error: Call to function \"format\" failed: unsupported value for \"%d\" at 0: null value cannot be formatted."},
      {"format", {S("%!"), N("1")}, "error: Call to function \"format\" failed: unrecognized format character '!' at offset 1."},
      {"format", {S("%\u00e9"), N("1")}, "error: Call to function \"format\" failed: unrecognized format character '\u00e9' at offset 1."},
      {"format", {S("%[2]5s"), S("a"), S("b")},
       "error: Call to function \"format\" failed: unrecognized format character '5' at offset 4."},
      {"format", {S("ab%")}, "error: Call to function \"format\" failed: invalid format string starting at offset 3."},
      {"format", {S("%[1"), N("1")}, "error: Call to function \"format\" failed: invalid format string starting at offset 3."},
      {"format", {S("%d"), N("1.5")},
       "error: Call to function \"format\" failed: unsupported value for \"%d\" at 0: an integer is required."},
      {"format", {S("%d"), S("x")},
       "error: Call to function \"format\" failed: unsupported value for \"%d\" at 0: a number is required."},
      {"format", {S("%t"), N("1")}, "error: Call to function \"format\" failed: unsupported value for \"%t\" at 0: bool required."},
      {"format", {S("%s"), J("[1]", R"(["list","number"])")},
       "error: Call to function \"format\" failed: unsupported value for \"%s\" at 0: string required."},
  });
}

// Widths and precisions large enough to exhaust memory are refused.
TEST(StandardFunctionsTest, FormatRefusesHugeWidths) {
  // 10000 is the largest width accepted, so "1" is padded out to exactly 10000 characters. Str("")
  // supplies the same JSON wrapper, which leaves the padded text as the whole difference in
  // length.
  EXPECT_EQ(Call("format", {S("%10000d"), N("1")}).size(), std::string(Str("")).size() + 10000);
  // A width or precision one past the limit is refused. So is a width too large for a 64-bit
  // integer, which gets the same "at most 10000" message instead of wrapping around.
  RunCases({
      {"format", {S("%10001d"), N("1")},
       "error: Call to function \"format\" failed: unsupported width for \"%10001d\" at 0: must be at most 10000."},
      {"format", {S("%999999999999999999999999s"), S("a")},
       "error: Call to function \"format\" failed: unsupported width for \"%999999999999999999999999s\" at 0: must be "
       "at most 10000."},
      {"format", {S("%.10001f"), N("1")},
       "error: Call to function \"format\" failed: unsupported precision for \"%.10001f\" at 0: must be at most 10000."},
  });
}

// Covers lookup, key and value extraction, merging, ordering, de-duplication, flattening and set
// union across lists, tuples, sets, maps and objects.
TEST(StandardFunctionsTest, CollectionGroup) {
  // The same two strings are built as a tuple, a list, a map and an object, so each function can
  // be checked against each kind of collection.
  const Value ab = J(R"(["a","b"])", R"(["tuple",["string","string"]])");
  const Value listAB = J(R"(["a","b"])", R"(["list","string"])");
  const Value mapA = J(R"({"a":"x","b":"y"})", R"(["map","string"])");
  // The attributes are given in the order b, a, yet keys and values below return them as a, b, so
  // the order comes from the sorted attribute names, not from the input.
  const Value obj = J(R"({"b":1,"a":"x"})", R"(["object",{"a":"string","b":"number"}])");
  // contains does not convert: the number 1 is not found among the string "1". keys of an unknown
  // object are still known, because the object type fixes its attribute names. In merge, null
  // arguments are skipped and later keys win. Maps alone stay a map, while mixing in an object
  // gives an object. sort compares bytes, so "10" < "9" < "B" < "a". distinct keeps the first
  // occurrence and turns a tuple into a list. flatten recurses into nested lists and tuples but
  // does not enter maps. setunion unifies number with string, which puts "1" before "a".
  RunCases({
      {"contains", {listAB, S("b")}, R"({"value":true,"type":"bool"})"},
      {"contains", {ab, S("c")}, R"({"value":false,"type":"bool"})"},
      {"contains", {J("[]", R"(["set","number"])"), N("1")}, R"({"value":false,"type":"bool"})"},
      {"contains", {J(R"(["1"])", R"(["list","string"])"), N("1")}, R"({"value":false,"type":"bool"})"},
      {"contains", {mapA, S("x")}, "error: Call to function \"contains\" failed: argument must be list, tuple, or set."},

      {"index", {ab, N("1")}, Str("b")},
      {"index", {listAB, N("0")}, Str("a")},
      {"index", {mapA, S("b")}, Str("y")},
      {"index", {ab, N("2")}, "error: Call to function \"index\" failed: key must be between 0 and 2 inclusive."},
      {"index", {listAB, N("2")}, "error: Call to function \"index\" failed: invalid index."},
      {"index", {listAB, N("-1")}, "error: Call to function \"index\" failed: invalid index."},
      {"index", {mapA, S("c")}, "error: Call to function \"index\" failed: invalid index."},
      {"index", {listAB, S("1")}, "error: Call to function \"index\" failed: key for list must be number."},
      {"index", {ab, S("1")}, "error: Call to function \"index\" failed: key for tuple must be number."},
      {"index", {mapA, N("1")}, "error: Call to function \"index\" failed: key for map must be string."},
      {"index", {ab, N("0.5")},
       "error: Call to function \"index\" failed: invalid key for tuple: value must be a whole number, between "
       "-9223372036854775808 and 9223372036854775807."},
      {"index", {S("ab"), N("0")}, "error: Call to function \"index\" failed: collection must be a list, a map or a tuple."},
      {"index", {ab, Value::DynamicVal()}, "cty.DynamicVal"},

      {"keys", {mapA}, R"({"value":["a","b"],"type":["list","string"]})"},
      {"keys", {obj}, R"({"value":["a","b"],"type":["tuple",["string","string"]]})"},
      {"keys", {Value::Unknown(obj.type())}, R"({"value":["a","b"],"type":["tuple",["string","string"]]})"},
      {"keys", {listAB}, "error: Invalid value for \"inputMap\" parameter: must have map or object type."},
      {"values", {mapA}, R"({"value":["x","y"],"type":["list","string"]})"},
      {"values", {obj}, R"({"value":["x",1],"type":["tuple",["string","number"]]})"},
      {"values", {J("{}", R"(["map","number"])")}, R"({"value":[],"type":["list","number"]})"},
      {"values", {listAB}, "error: Call to function \"values\" failed: values() requires a map as the first argument."},

      {"merge", {}, R"({"value":{},"type":["object",{}]})"},
      {"merge", {mapA, J(R"({"b":"z","c":"w"})", R"(["map","string"])")},
       R"({"value":{"a":"x","b":"z","c":"w"},"type":["map","string"]})"},
      {"merge", {mapA, obj, Value()}, R"({"value":{"a":"x","b":1},"type":["object",{"a":"string","b":"number"}]})"},
      {"merge", {mapA, Value::Null(mapA.type())}, R"({"value":{"a":"x","b":"y"},"type":["map","string"]})"},
      {"merge", {Value::Null(obj.type()), Value::Null(obj.type())}, R"({"value":{},"type":["object",{}]})"},
      {"merge", {Value::Null(mapA.type())}, R"({"value":{},"type":["map","string"]})"},
      {"merge", {mapA, S("x")}, "error: Call to function \"merge\" failed: arguments must be maps or objects, got \"string\"."},

      {"sort", {J(R"(["b","B","a","10","9"])", R"(["list","string"])")},
       R"({"value":["10","9","B","a","b"],"type":["list","string"]})"},
      {"sort", {J(R"(["b",null])", R"(["list","string"])")},
       "error: Call to function \"sort\" failed: given list element 1 is null; a null string cannot be sorted."},
      {"sort", {Value::TupleVal({S("b"), Value::Unknown(Type::String())})}, "cty.UnknownVal(cty.List(cty.String))"},
      {"distinct", {J(R"(["b","a","b","c","a"])", R"(["list","string"])")},
       R"({"value":["b","a","c"],"type":["list","string"]})"},
      {"distinct", {J("[1,2,1]", R"(["tuple",["number","number","number"]])")},
       R"({"value":[1,2],"type":["list","number"]})"},

      {"flatten", {J(R"([["a",["b"]],[],"c"])", R"(["tuple",[["tuple",["string",["list","string"]]],["list","string"],"string"]])")},
       R"({"value":["a","b","c"],"type":["tuple",["string","string","string"]]})"},
      {"flatten", {J(R"([{"a":[1]}])", R"(["list",["map",["list","number"]]])")},
       R"({"value":[{"a":[1]}],"type":["tuple",[["map",["list","number"]]]]})"},
      {"flatten", {mapA}, "error: Call to function \"flatten\" failed: can only flatten lists, sets and tuples."},

      {"setunion", {J(R"(["a","b"])", R"(["set","string"])"), J(R"(["b","c"])", R"(["set","string"])")},
       R"({"value":["a","b","c"],"type":["set","string"]})"},
      {"setunion", {J(R"(["a"])", R"(["set","string"])"), J("[1]", R"(["set","number"])")},
       R"({"value":["1","a"],"type":["set","string"]})"},
      {"setunion", {J("[]", R"(["tuple",[]])"), J("[]", R"(["tuple",[]])")}, R"({"value":[],"type":["set","dynamic"]})"},
      {"setunion", {J(R"([["a"]])", R"(["set",["list","string"]])"), J(R"(["b"])", R"(["set","string"])")},
       "error: Call to function \"setunion\" failed: given sets must all have compatible element types."},
  });
}

// Checks the arithmetic functions and parseint, including number conversion from strings, exact
// large values, and the domain and base errors.
TEST(StandardFunctionsTest, NumericGroup) {
  // abs converts the string "-3" before working on it. floor keeps all 30 digits of a large
  // decimal. In parseint, bases up to 36 ignore letter case, so "Zz" in base 36 is 35*36+35=1295.
  // Base 62 tells the cases apart, with A-Z after a-z, so "zZ" is 35*62+61=2231. A sign is
  // accepted, but a "0x" prefix, a bare "-" and the empty string are not, and a 5001-digit input
  // is refused as too large.
  RunCases({
      {"abs", {N("-1.5")}, Num("1.5")},
      {"abs", {S("-3")}, Num("3")},
      {"ceil", {N("1.2")}, Num("2")},
      {"ceil", {N("-1.2")}, Num("-1")},
      {"floor", {N("-1.2")}, Num("-2")},
      {"floor", {N("123456789012345678901234567890.5")}, Num("123456789012345678901234567890")},
      {"max", {N("1"), N("7.5"), N("-2")}, Num("7.5")},
      {"min", {N("1"), N("7.5"), N("-2")}, Num("-2")},
      {"max", {}, "error: Call to function \"max\" failed: must pass at least one number."},
      {"pow", {N("2"), N("10")}, Num("1024")},
      {"pow", {N("-1"), N("0.5")}, "error: Call to function \"pow\" failed: the result is not a real number."},
      {"log", {N("8"), N("2")}, Num("3")},
      {"signum", {N("-7")}, Num("-1")},
      {"signum", {N("0")}, Num("0")},
      {"signum", {N("0.25")}, Num("1")},

      {"parseint", {S("ff"), N("16")}, Num("255")},
      {"parseint", {S("-FF"), N("16")}, Num("-255")},
      {"parseint", {S("+101"), N("2")}, Num("5")},
      {"parseint", {S("zZ"), N("62")}, Num("2231")},
      {"parseint", {S("Zz"), N("36")}, Num("1295")},
      {"parseint", {S("123456789012345678901234567890"), N("10")}, Num("123456789012345678901234567890")},
      {"parseint", {S("0x1"), N("16")}, "error: Invalid value for \"number\" parameter: cannot parse \"0x1\" as a base 16 integer."},
      {"parseint", {S("12"), N("2")}, "error: Invalid value for \"number\" parameter: cannot parse \"12\" as a base 2 integer."},
      {"parseint", {S(""), N("10")}, "error: Invalid value for \"number\" parameter: cannot parse \"\" as a base 10 integer."},
      {"parseint", {S("-"), N("10")}, "error: Invalid value for \"number\" parameter: cannot parse \"-\" as a base 10 integer."},
      {"parseint", {N("12"), N("10")}, "error: Invalid value for \"number\" parameter: first argument must be a string, not number."},
      {"parseint", {S("12"), N("63")},
       "error: Invalid value for \"base\" parameter: base must be a whole number between 2 and 62 inclusive."},
      {"parseint", {S("1" + std::string(5000, '0')), N("10")},
       "error: Invalid value for \"number\" parameter: cannot parse \"1" + std::string(5000, '0') +
           "\" as a base 10 integer: the number is too large."},
  });
}

// Checks JSON encoding and decoding, including key order, escaping, nulls, unknowns, and the
// errors for input that cannot be encoded or parsed.
TEST(StandardFunctionsTest, JSONEncoding) {
  RunCases({
      {"jsonencode", {J(R"({"b":[1,true,null],"a":"<&>"})", R"(["object",{"a":"string","b":["tuple",["number","bool","string"]]}])")},
       Str(R"({\"a\":\"\\u003c\\u0026\\u003e\",\"b\":[1,true,null]})")},
      {"jsonencode", {Value()}, Str("null")},
      {"jsonencode", {N("0.1")}, Str("0.1")},
      {"jsonencode", {Value::TupleVal({Value::Unknown(Type::String())})}, "cty.UnknownVal(cty.String)"},
      {"jsonencode", {Value::NumberVal(platform::cty::Number::Infinity(false))},
       "error: Call to function \"jsonencode\" failed: cannot serialize infinity as JSON."},
      {"jsondecode", {S(R"({"a":[1,"x",null],"b":true})")},
       R"({"value":{"a":[1,"x",null],"b":true},"type":["object",{"a":["tuple",["number","string","dynamic"]],"b":"bool"}]})"},
      {"jsondecode", {S("null")}, "null"},
      {"jsondecode", {S("  x")}, "error: Call to function \"jsondecode\" failed: a JSON document cannot begin with the character 'x'."},
      {"jsondecode", {S(R"({"a":1} x)")}, "error: Call to function \"jsondecode\" failed: extraneous data after JSON object."},
  });
}

TEST(StandardFunctionsTest, CSVDecode) {
  // Every successful decode below has two string columns, a and b, so all of them share this type
  // text.
  const std::string ab = R"(["list",["object",{"a":"string","b":"string"}]])";
  RunCases({
      {"csvdecode", {S("a,b\n1,2\n3,4\n")}, R"({"value":[{"a":"1","b":"2"},{"a":"3","b":"4"}],"type":)" + ab + "}"},
      {"csvdecode", {S("a,b\r\n\"x,\"\"y\"\"\r\nz\",\r\n\r\n3,4")},
       R"({"value":[{"a":"x,\"y\"\nz","b":""},{"a":"3","b":"4"}],"type":)" + ab + "}"},
      {"csvdecode", {S("a,b\n")}, R"({"value":[],"type":)" + ab + "}"},
      {"csvdecode", {S("")}, "error: Call to function \"csvdecode\" failed: missing header line."},
      {"csvdecode", {S("\n\n")}, "error: Call to function \"csvdecode\" failed: missing header line."},
      {"csvdecode", {S("a,a\n1,2")}, "error: Call to function \"csvdecode\" failed: duplicate column name \"a\"."},
      {"csvdecode", {S("a,b\n1,2,3\n")},
       "error: Call to function \"csvdecode\" failed: CSV parse error on line 2: wrong number of fields."},
      {"csvdecode", {S("a,b\n\n1\n")},
       "error: Call to function \"csvdecode\" failed: CSV parse error on line 3: wrong number of fields."},
      {"csvdecode", {S("a,b\n1,x\"y\n")},
       "error: Call to function \"csvdecode\" failed: CSV parse error on line 2: bare \" in non-quoted-field."},
      {"csvdecode", {S("a,b\n1,\"x\"y\n")},
       "error: Call to function \"csvdecode\" failed: CSV parse error on line 2: extraneous or missing \" in "
       "quoted-field."},
      {"csvdecode", {S("a,b\n1,2\n\n3,\"4\n\n5")},
       "error: Call to function \"csvdecode\" failed: CSV parse error on line 6: extraneous or missing \" in "
       "quoted-field."},
  });
}

// Checks how regex shapes its result from the pattern's groups, how regexall collects repeated
// matches, and the errors for invalid patterns.
TEST(StandardFunctionsTest, RegexGroupShapes) {
  // With no groups, regex returns a string. Unnamed groups give a tuple, with null for any group
  // that did not take part. Named groups, in either the ?P<> or the ?<> form, give an object.
  // "[(?<x>)]" is a character class, not a group, so it returns the string "<". regexall drops an
  // empty match that sits right after a previous match, so "a*" on "baaab" yields "", "aaa", "".
  // It steps through whole characters, so é is never split. When nothing matches, regexall returns
  // an empty list, whereas regex raises an error.
  RunCases({
      {"regex", {S("[a-z]+"), S("12abc34")}, Str("abc")},
      {"regex", {S("(\\d+)-(\\d+)?x(y)?"), S("12-x")}, R"({"value":["12",null,null],"type":["tuple",["string","string","string"]]})"},
      {"regex", {S("(?P<year>\\d{4})-(?<month>\\d{2})"), S("on 2024-03")},
       R"({"value":{"month":"03","year":"2024"},"type":["object",{"month":"string","year":"string"}]})"},
      {"regex", {S("[(?<x>)]"), S("<")}, Str("\\u003c")},
      {"regex", {S("a"), S("b")}, "error: Call to function \"regex\" failed: pattern did not match any part of the given string."},
      {"regex", {S("(a)(?P<b>b)"), S("ab")},
       "error: Invalid value for \"pattern\" parameter: invalid regexp pattern: cannot mix both named and unnamed capture "
       "groups."},
      {"regex", {S("(a"), S("a")}, "error: Invalid value for \"pattern\" parameter: invalid regexp pattern: missing closing ) in (a."},
      {"regex", {S("a**"), S("a")},
       "error: Invalid value for \"pattern\" parameter: invalid regexp pattern: invalid nested repetition operator in **."},
      {"regex", {S("a\\C"), S("ab")},
       "error: Invalid value for \"pattern\" parameter: invalid regexp pattern: invalid escape sequence in \\C."},
      {"regex", {S("[z-a]"), S("a")},
       "error: Invalid value for \"pattern\" parameter: invalid regexp pattern: invalid character class range in z-a."},

      {"regexall", {S("a*"), S("baaab")}, R"({"value":["","aaa",""],"type":["list","string"]})"},
      {"regexall", {S(""), S("ab")}, R"({"value":["","",""],"type":["list","string"]})"},
      {"regexall", {S("\u00e9*"), S("x\u00e9y")}, R"({"value":["","é",""],"type":["list","string"]})"},
      {"regexall", {S("(a)|(b)"), S("ab")}, R"({"value":[["a",null],[null,"b"]],"type":["list",["tuple",["string","string"]]]})"},
      {"regexall", {S("(?m)^\\w"), S("ab\ncd")}, R"({"value":["a","c"],"type":["list","string"]})"},
      {"regexall", {S("x"), S("abc")}, R"({"value":[],"type":["list","string"]})"},
      {"regexall", {Value::Unknown(Type::String()), S("abc")}, "cty.UnknownVal(cty.List(cty.DynamicPseudoType))"},
  });
}

}  // namespace
}  // namespace quodra::hcl::functions::testing
