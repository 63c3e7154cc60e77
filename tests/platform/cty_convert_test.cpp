/*
 * Parses a compact text notation into Value and Type objects, then uses it to run table tests of
 * conversion, safe conversion, type unification and mismatch messages. LiteralParser is a
 * recursive-descent parser with one cursor over a borrowed string. ParseValue and ParseType call
 * each other for forms such as null(T), unknown(T) and emptylist(T). Lit and Ty wrap a fresh
 * parser per call and also serve the other cty test files. Each test writes both inputs and
 * expected results as literals, so the parser must be right for any expectation to mean anything.
 */
#include "platform/cty/convert.h"

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/cty/value.h"

// Literal notation for the value tests of this directory (the other cty
// test files declare these two functions). Values: "text", numbers, true,
// false, null, null(T), unknown(T), dyn (the dynamic unknown), [a, b]
// (tuple), {k = v} (object), list(a, b), set(a, b), map(k = v),
// emptylist(T), emptyset(T), emptymap(T). Types: string, number, bool, any,
// list(T), set(T), map(T), object({k = T}), tuple([T, T]).
namespace quodra::platform::cty::testing {

namespace {

// Holds a string_view rather than a copy, so the text must outlive the parser; Lit and Ty build
// and use it within one expression. The cursor is never reset, so each instance parses exactly one
// literal.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  // After one value, Finish rejects any non-blank remainder, so "1 2" fails with "trailing text"
  // instead of silently dropping the 2.
  Value ParseValueAll() {
    Value v = ParseValue();
    Finish();
    return v;
  }
  Type ParseTypeAll() {
    Type t = ParseType();
    Finish();
    return t;
  }

 private:
  // Reports the cursor position and the whole input in an invalid_argument. Being noreturn lets
  // ParseValue end in Fail without a return statement.
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::invalid_argument("bad literal at " + std::to_string(pos_) + " of '" + std::string(s_) + "': " + what);
  }
  void Space() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Skips whitespace before the test, so tokens may be separated by blanks. When the character is
  // absent or input has ended, it returns false and leaves pos_ after the skipped blanks.
  bool Eat(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Eat(c)) Fail(std::string("expected ") + c);
  }
  void Finish() {
    Space();
    if (pos_ != s_.size()) Fail("trailing text");
  }
  // Reads a run of letters, digits and underscores. It can return an empty string without moving,
  // e.g. when the next character is '(' or ']'; callers then fail on the keyword checks or on
  // Expect.
  std::string Word() {
    Space();
    std::size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // Keys are either quoted, so they may hold blanks or '=', or bare words; a bare key can be
  // empty, as in "{= 1}".
  std::string Key() {
    Space();
    if (pos_ < s_.size() && s_[pos_] == '"') return QuotedText();
    return Word();
  }
  // Precondition: pos_ is on the opening quote, which is skipped without a check. A backslash
  // takes the next character literally except that n becomes a newline, so "a\"b" yields a"b. A
  // backslash as the very last character is copied as is.
  std::string QuotedText() {
    ++pos_;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
        ++pos_;
        out.push_back(s_[pos_] == 'n' ? '\n' : s_[pos_]);
      } else {
        out.push_back(s_[pos_]);
      }
      ++pos_;
    }
    // Running off the end without a closing quote is an error; otherwise the closing quote is
    // consumed below.
    if (pos_ >= s_.size()) Fail("unterminated text");
    ++pos_;
    return out;
  }

  // The caller has already consumed the opening bracket. An immediate close gives an empty
  // sequence. A trailing comma is rejected: in "[1,]" ParseValue reads an empty word at ']' and
  // fails on Expect('(').
  Value::Elements Sequence(char close) {
    Value::Elements out;
    if (Eat(close)) return out;
    do {
      out.push_back(ParseValue());
    } while (Eat(','));
    Expect(close);
    return out;
  }
  // Keeps pairs in written order and does not check for duplicate keys; whatever the value
  // constructors do with repeats decides the result.
  Value::Entries Pairs(char close) {
    Value::Entries out;
    if (Eat(close)) return out;
    do {
      std::string k = Key();
      Expect('=');
      out.emplace_back(k, ParseValue());
    } while (Eat(','));
    Expect(close);
    return out;
  }
  // Turns a rejected collection construction, such as a list whose elements have different types,
  // into the same exception a syntax error raises, carrying the library's message.
  static Value Must(base::Result<Value> r) {
    if (!r.ok()) throw std::invalid_argument(r.error().message());
    return std::move(r).value();
  }

  // Dispatches on the first non-blank character: quote, bracket, brace, digit or minus; anything
  // else is read as a keyword.
  Value ParseValue() {
    Space();
    if (pos_ >= s_.size()) Fail("value expected");
    char c = s_[pos_];
    if (c == '"') return Value::StringVal(QuotedText());
    if (c == '[') {
      ++pos_;
      return Value::TupleVal(Sequence(']'));
    }
    if (c == '{') {
      ++pos_;
      return Value::ObjectVal(Pairs('}'));
    }
    // Scanning is loose: it takes letters, digits, dots, and a sign only right after a lowercase
    // 'e', so "-1.5" and "1e-3" are single tokens. Number::Parse then decides validity, e.g.
    // "12abc" is scanned whole and fails as "bad number".
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t start = pos_;
      ++pos_;
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                  ((s_[pos_] == '-' || s_[pos_] == '+') && (s_[pos_ - 1] == 'e')))) {
        ++pos_;
      }
      auto n = Number::Parse(s_.substr(start, pos_ - start));
      if (!n) Fail("bad number");
      return Value::NumberVal(*n);
    }
    std::string w = Word();
    if (w == "true") return Value::True();
    if (w == "false") return Value::False();
    if (w == "dyn") return Value::DynamicVal();
    // Bare null gives a default Value, distinct from a typed null; the tables depend on this, e.g.
    // "null" converted to list(any) gives null(list(any)).
    if (w == "null") {
      if (!Eat('(')) return Value();
      Type t = ParseType();
      Expect(')');
      return Value::Null(t);
    }
    // Every remaining keyword needs a parenthesis, and Expect runs before the word is checked. So
    // "foo" alone fails with "expected (", while "foo(" reaches "unknown word foo".
    Expect('(');
    if (w == "unknown" || w == "emptylist" || w == "emptyset" || w == "emptymap") {
      Type t = ParseType();
      Expect(')');
      if (w == "unknown") return Value::Unknown(t);
      if (w == "emptylist") return Value::EmptyList(t);
      if (w == "emptyset") return Value::EmptySet(t);
      return Value::EmptyMap(t);
    }
    // These three go through library constructors that validate the elements, so Must may throw
    // here even when the syntax is correct.
    if (w == "list") return Must(Value::ListVal(Sequence(')')));
    if (w == "set") return Must(Value::SetVal(Sequence(')')));
    if (w == "map") return Must(Value::MapVal(Pairs(')')));
    Fail("unknown word " + w);
  }

  // string, number and bool take no parentheses, and "any" maps to the dynamic type. The compound
  // forms need parentheses, and inside them object uses {k = T} and tuple uses [T, ...].
  Type ParseType() {
    std::string w = Word();
    if (w == "string") return Type::String();
    if (w == "number") return Type::Number();
    if (w == "bool") return Type::Bool();
    if (w == "any") return Type::Dynamic();
    Expect('(');
    // Default-constructed only so each branch can assign it; the final branch calls Fail, so the
    // default is never returned.
    Type t;
    if (w == "list" || w == "set" || w == "map") {
      Type e = ParseType();
      t = w == "list" ? Type::List(e) : (w == "set" ? Type::Set(e) : Type::Map(e));
    } else if (w == "object") {
      Expect('{');
      std::vector<std::pair<std::string, Type>> attrs;
      if (!Eat('}')) {
        do {
          std::string k = Key();
          Expect('=');
          attrs.emplace_back(k, ParseType());
        } while (Eat(','));
        Expect('}');
      }
      t = Type::Object(std::move(attrs));
    } else if (w == "tuple") {
      Expect('[');
      std::vector<Type> elems;
      if (!Eat(']')) {
        do {
          elems.push_back(ParseType());
        } while (Eat(','));
        Expect(']');
      }
      t = Type::Tuple(std::move(elems));
    } else {
      Fail("unknown type " + w);
    }
    Expect(')');
    return t;
  }

  // Borrowed input text; pos_ is an index into it that only moves forward.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Defined outside the anonymous namespace so other test files can declare and link them. Parse
// errors surface as std::invalid_argument, which fails the calling test.
Value Lit(std::string_view s) { return LiteralParser(s).ParseValueAll(); }
Type Ty(std::string_view s) { return LiteralParser(s).ParseTypeAll(); }

}  // namespace quodra::platform::cty::testing

namespace quodra::platform::cty {
namespace {

using testing::Lit;
using testing::Ty;

// Expectations come from the reference implementation of the value
// library, run on the same values.
TEST(CtyConvertTest, ConvertTable) {
  // An empty want marks a case expected to fail. The error text is then compared exactly,
  // including nested prefixes such as element and attribute paths.
  struct Case {
    const char* value;
    const char* type;
    const char* want;   // literal of the result, or empty when it fails
    const char* error;  // the failure's text
  } cases[] = {
      // primitives
      {"5", "string", R"("5")", ""},
      {"true", "string", R"("true")", ""},
      {"1.5", "string", R"("1.5")", ""},
      {R"("12")", "number", "12", ""},
      {R"("1e3")", "number", "1000", ""},
      {R"("abc")", "number", "", "a number is required"},
      {R"(" 12")", "number", "", "a number is required"},
      {R"("0x10")", "number", "", "a number is required"},
      {R"("true")", "bool", "true", ""},
      {R"("1")", "bool", "true", ""},
      {R"("0")", "bool", "false", ""},
      {R"("yes")", "bool", "", "a bool is required"},
      {"true", "number", "", "number required"},
      {"1", "bool", "", "bool required"},
      {"5", "list(string)", "", "list of string required"},
      {R"(["a"])", "string", "", "string required"},
      // nulls, unknowns and the dynamic type
      {"null", "string", "null(string)", ""},
      {"null(string)", "number", "null(number)", ""},
      {"null(list(string))", "list(any)", "null(list(string))", ""},
      {"null(list(string))", "set(any)", "null(set(string))", ""},
      {"null", "list(any)", "null(list(any))", ""},
      {"unknown(string)", "number", "unknown(number)", ""},
      {"dyn", "number", "unknown(number)", ""},
      {"dyn", "list(any)", "unknown(list(any))", ""},
      {"unknown(list(string))", "set(any)", "unknown(set(string))", ""},
      {"list(\"a\")", "any", "list(\"a\")", ""},
      // tuples to lists and sets
      {R"([1, "a"])", "list(string)", R"(list("1", "a"))", ""},
      {R"([1, "a"])", "list(any)", R"(list("1", "a"))", ""},
      {R"([1, "a"])", "list(number)", "", "a number is required"},
      {R"([1, true])", "list(any)", "", "all list elements must have the same type"},
      {R"(["a", ["b"]])", "list(any)", "", "all list elements must have the same type"},
      {R"([null, "a"])", "list(any)", R"(list(null(string), "a"))", ""},
      {"[null, null]", "list(any)", "list(null, null)", ""},
      {R"([dyn, "a"])", "list(any)", R"(list(unknown(string), "a"))", ""},
      {R"([dyn, ["a"]])", "list(any)", "", "all list elements must have the same type"},
      {R"([["a"], null])", "list(any)", "", "all list elements must have the same type"},
      {"[]", "list(string)", "emptylist(string)", ""},
      {"[]", "list(any)", "emptylist(any)", ""},
      {R"(["b", "a", "b"])", "set(string)", R"(set("a", "b"))", ""},
      {R"([1, "a"])", "set(any)", R"(set("1", "a"))", ""},
      {R"([[1], ["a", true]])", "list(any)", R"(list(list("1"), list("a", "true")))", ""},
      {R"([[1], [1, 2]])", "list(any)", "list(list(1), list(1, 2))", ""},
      {"[[1]]", "list(string)", "", "element 0: string required"},
      {"[{a = 1}]", "list(map(bool))", "", R"(element 0: element "a": bool required)"},
      {R"([[1], [true]])", "list(list(any))", "", "cannot find a common base type for all elements"},
      {R"([[1], ["a"]])", "list(list(any))", R"(list(list("1"), list("a")))", ""},
      {R"([[1], [true]])", "set(list(any))", "", "element types must all match for conversion to set"},
      {R"([{a = 1}, {b = "x"}])", "list(map(any))", R"(list(map(a = "1"), map(b = "x")))", ""},
      {"[1]", "tuple([string, string])", "", "tuple required"},
      {"[1, 2]", "tuple([string, string])", R"(["1", "2"])", ""},
      {R"(["1", ["z"]])", "tuple([number, list(number)])", "", "a number is required"},
      // lists and sets
      {R"(list("a", "b"))", "set(string)", R"(set("a", "b"))", ""},
      {R"(set("b", "a"))", "list(string)", R"(list("a", "b"))", ""},
      {"set(10, 2, -1)", "list(string)", R"(list("-1", "2", "10"))", ""},
      {"list(1, 2)", "list(bool)", "", "incorrect list element type: bool required"},
      {R"(list("a", "b"))", "list(number)", "", "a number is required"},
      {R"(list("a"))", "map(string)", "", "map of string required"},
      {R"(list("a", "b"))", "tuple([string, string])", "", "tuple required"},
      // a set with unknowns has no settled order: as a list it is unknown,
      // unless it holds a single element
      {R"(set("a", unknown(string)))", "list(string)", "unknown(list(string))", ""},
      {"set(unknown(string))", "list(string)", "list(unknown(string))", ""},
      {R"([unknown(string), unknown(string), "1"])", "set(string)",
       R"(set("1", unknown(string), unknown(string)))", ""},
      // objects and maps
      {"{a = 1}", "map(string)", R"(map(a = "1"))", ""},
      {R"({a = 1, b = "x"})", "map(any)", R"(map(a = "1", b = "x"))", ""},
      {R"({a = 1, b = "x"})", "map(number)", "", "a number is required"},
      {R"({a = [1], b = ["x"]})", "map(any)", R"(map(a = ["1"], b = ["x"]))", ""},
      {R"({a = dyn, b = "a"})", "map(any)", R"(map(a = unknown(string), b = "a"))", ""},
      {"{a = null, b = [1]}", "map(any)", "map(a = null(tuple([number])), b = [1])", ""},
      {R"({a = list(1), b = map(a = "a")})", "map(any)", "", "all map elements must have the same type"},
      {"{}", "map(any)", "emptymap(any)", ""},
      {"{a = 1}", "object({a = string, b = number})", "", R"(attribute "b" is required)"},
      {"{}", "object({a = string, b = number})", "", R"(attributes "a" and "b" are required)"},
      {"{}", "object({a = string, b = number, c = bool})", "", R"(attributes "a", "b", and "c" are required)"},
      {"{a = 1, c = 2}", "object({a = string})", R"({a = "1"})", ""},
      {R"({x = {a = "z"}})", "object({x = object({a = bool})})", "", "a bool is required"},
      {"{x = {}}", "object({x = object({a = bool})})", "", R"(attribute "x": attribute "a" is required)"},
      {"{a = [1], b = [true]}", "object({a = list(bool), b = bool})", "",
       R"(attribute "a": element 0: bool required)"},
      {R"(map(x = "1", y = "2"))", "object({x = number, y = number})", "{x = 1, y = 2}", ""},
      {R"(map(x = "1", y = "2"))", "object({x = number, z = number})", "",
       R"(map has no element for required attribute "z")"},
      {R"(map(x = "1", y = "2"))", "map(bool)", "", "a bool is required"},
      {R"(map(x = "1"))", "map(list(string))", "", "incorrect map element type: list of string required"},
      {"{a = unknown(string)}", "object({a = number})", "{a = unknown(number)}", ""},
      {R"({x = {a = "1"}})", "map(map(bool))", "map(x = map(a = true))", ""},
  };
  // SCOPED_TRACE labels any failure with the case's value and type.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " to " + c.type);
    auto r = Convert(Lit(c.value), Ty(c.type));
    if (*c.want == '\0') {
      // The streamed message is evaluated only when the assertion fails, i.e. when r is ok, so
      // dereferencing r is valid there.
      ASSERT_FALSE(r.ok()) << r->GoString();
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Parses the expectation with the same notation and compares it with RawEquals; GoString
    // renders both sides when they differ.
    Value want = Lit(c.want);
    EXPECT_TRUE(r->RawEquals(want)) << r->GoString() << " != " << want.GoString();
  }
}

// Each case must agree on two paths: the value-level ConvertSafe and the type-level CanConvert
// with its third argument false. For example, "5" to number is refused here, although Convert in
// the first table accepts "12".
TEST(CtyConvertTest, SafeConversionRefusesWhatMayFail) {
  struct Case {
    const char* value;
    const char* type;
    const char* error;  // empty: converts
  } cases[] = {
      {"5", "string", ""},
      {R"("5")", "number", "number required"},
      {R"("true")", "bool", "bool required"},
      {R"(list("a"))", "set(string)", "incorrect set element type: string required"},
      {R"(set("a"))", "list(string)", ""},
      {R"(map(x = "1"))", "object({x = string})", "object required"},
      {R"([1, "a"])", "set(any)", ""},
      {R"([dyn, "a"])", "list(any)", "all list elements must have the same type"},
      {"dyn", "number", "number required"},
      {R"({a = 1, b = "x"})", "map(number)", "all elements must be number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " to " + c.type);
    auto r = ConvertSafe(Lit(c.value), Ty(c.type));
    // An empty error means both paths accept, otherwise both refuse. ConvertSafe's message must
    // match exactly.
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_TRUE(CanConvert(Lit(c.value).type(), Ty(c.type), false));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(CanConvert(Lit(c.value).type(), Ty(c.type), false));
    }
  }
}

// Ty parses one type, so each case lists its input types as the elements of a tuple type. An empty
// safe or unsafe column means that function must return no type.
TEST(CtyConvertTest, UnifyTable) {
  struct Case {
    const char* types;  // a tuple type listing the inputs
    const char* safe;   // result of Unify, empty for none
    const char* unsafe;  // result of UnifyUnsafe, empty for none
  } cases[] = {
      {"tuple([number, string])", "string", "string"},
      {"tuple([number, bool])", "", ""},
      {"tuple([bool, string])", "string", "string"},
      {"tuple([list(string), list(number)])", "list(string)", "list(string)"},
      {"tuple([list(string), set(string)])", "list(string)", "list(string)"},
      {"tuple([set(string), list(number)])", "", "list(number)"},
      {"tuple([list(bool), set(string)])", "", "list(bool)"},
      {"tuple([list(string), tuple([string])])", "list(string)", "list(string)"},
      {"tuple([tuple([string]), tuple([number])])", "tuple([string])", "tuple([string])"},
      {"tuple([tuple([string]), tuple([number, number])])", "list(string)", "list(string)"},
      {"tuple([tuple([number]), tuple([bool])])", "", ""},
      {"tuple([map(string), object({a = number})])", "map(string)", "map(string)"},
      {"tuple([object({a = string}), object({a = number})])", "object({a = string})", "object({a = string})"},
      {"tuple([object({a = string}), object({b = number})])", "map(string)", "map(string)"},
      {"tuple([object({a = number}), object({b = bool})])", "", ""},
      {"tuple([object({a = string}), tuple([string])])", "", ""},
      {"tuple([any, string])", "any", "string"},
      {"tuple([any, number, string])", "any", "string"},
      {"tuple([any, number, bool])", "any", "any"},
      {"tuple([any, list(string)])", "any", "any"},
      {"tuple([list(any), list(string)])", "list(any)", "list(string)"},
      {"tuple([object({a = any}), object({a = string})])", "object({a = any})", "object({a = string})"},
      {"tuple([any, map(string), object({a = number})])", "any", "map(string)"},
      {"tuple([list(bool), tuple([string]), any])", "any", "list(bool)"},
      {"tuple([string, list(string)])", "", ""},
      {"tuple([any])", "any", "any"},
      {"tuple([tuple([]), tuple([string])])", "list(string)", "list(string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.types);
    Type tuple = Ty(c.types);
    const auto& types = tuple.TupleElements();
    auto safe = Unify(types);
    auto unsafe = UnifyUnsafe(types);
    // Compares GoString renderings, with an absent optional mapped to "". The *c.safe guard keeps
    // Ty from being asked to parse an empty string.
    EXPECT_EQ(safe ? safe->GoString() : "", *c.safe ? Ty(c.safe).GoString() : "");
    EXPECT_EQ(unsafe ? unsafe->GoString() : "", *c.unsafe ? Ty(c.unsafe).GoString() : "");
  }
  // With no input types at all, Unify yields nothing.
  EXPECT_FALSE(Unify({}).has_value());
}

// Checks message text from types alone; no values are built.
TEST(CtyConvertTest, MismatchMessages) {
  struct Case {
    const char* got;
    const char* want;
    const char* message;
  } cases[] = {
      {"string", "number", "number required"},
      {"number", "list(string)", "list of string required"},
      {"string", "list(any)", "list of any single type required"},
      {"tuple([list(number)])", "list(string)", "element 0: string required"},
      {"object({a = list(string)})", "map(bool)", R"(element "a": bool required)"},
      {"list(number)", "list(bool)", "incorrect list element type: bool required"},
      {"map(string)", "map(list(string))", "incorrect map element type: list of string required"},
      {"tuple([number, bool])", "list(any)", "all list elements must have the same type"},
      {"tuple([number, bool])", "set(any)", "all set elements must have the same type"},
      {"object({a = number, b = bool})", "map(any)", "all map elements must have the same type"},
      {"object({})", "object({a = string})", R"(attribute "a" is required)"},
      {"tuple([string])", "tuple([string, string])", "tuple required"},
  };
  for (const auto& c : cases) EXPECT_EQ(MismatchMessage(Ty(c.got), Ty(c.want)), c.message) << c.got << " " << c.want;
}

}  // namespace
}  // namespace quodra::platform::cty
