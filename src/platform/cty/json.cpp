/*
 * Reads and writes typed values as JSON. A recursive-descent Parser turns text into a Node tree
 * and refuses nesting beyond a fixed depth. ImpliedType derives a type from the tree, TypeFromNode
 * reads a serialized type description, and ValueFromNode walks the tree against a wanted type.
 * WriteType writes the same type descriptions back out. WriteValue writes values and wraps a value
 * in a dynamic slot as an object with "value" and "type" members, which ValueFromNode can read
 * back.
 */
#include "platform/cty/json.h"
#include "base/hex.h"

#include <map>

#include <fmt/format.h>

#include "base/format.h"
#include "platform/cty/convert.h"
#include "platform/cty/text.h"

namespace quodra::platform::cty {

using base::Error;
using base::Result;

namespace {

// ---- reading ---------------------------------------------------------------

struct Node {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // number text or string content
  // Object members keep their source order, with a key and its value at the same index. Duplicate
  // keys are kept here, and the reader that consumes the node decides between them.
  std::vector<Node> items;       // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

// A character as Go's JSON errors quote it: 'x', '\t', '"', '\''.
std::string QuoteChar(unsigned char c) {
  // Both quote characters are special-cased, so the result shows an escaped apostrophe and a bare
  // double quote. A byte at or above 0x80 is treated as one code point and encoded as two UTF-8
  // bytes, so 0xE9 becomes 0xC3 0xA9. The first and last characters of base::Quote's output are
  // then replaced by apostrophes.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  if (c < 0x80) {
    utf8.push_back(static_cast<char>(c));
  } else {
    utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  std::string q = base::Quote(utf8);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

using base::HexValue;

// Encodes cp as UTF-8 in one to four bytes depending on its range: U+00E9 gives 0xC3 0xA9, and
// U+1F600 gives four bytes starting with 0xF0. The string reader passes at most 0x10FFFF, since
// its values come from four hex digits or a surrogate pair.
void AppendCodePoint(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Whitespace is allowed before and after the value. Empty input, or input that is only
  // whitespace, gives "EOF", and anything after the first complete value is refused.
  Result<Node> ParseDocument() {
    SkipSpace();
    if (AtEnd()) return Error::New("EOF");
    Node n;
    if (Error err = ParseValue(n, " looking for beginning of value", 0)) return err;
    SkipSpace();
    if (!AtEnd()) return Error::New("extraneous data after JSON object");
    return n;
  }

 private:
  // Nesting beyond this depth is refused rather than risking the stack of
  // the recursive reader (and of the code that walks the result).
  static constexpr int kMaxDepth = 1000;

  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++pos_;
  }
  Error Invalid(std::string_view context) const {
    return Error::Format("invalid character {}{}", QuoteChar(Peek()), context);
  }
  static Error UnexpectedEOF() { return Error::New("unexpected EOF"); }

  // `context` completes "invalid character 'x'" for a bad first character.
  Error ParseValue(Node& out, std::string_view context, int depth) {
    if (AtEnd()) return Error::New("EOF");
    // depth counts the arrays and objects around a value. The top value has depth 0, so the check
    // fires on a value at depth 1001.
    if (depth > kMaxDepth) return Error::New("exceeded max depth");
    unsigned char c = Peek();
    switch (c) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"':
        out.kind = Node::Kind::kString;
        return ParseString(out.text);
      case 't':
        out.kind = Node::Kind::kBool;
        out.boolean = true;
        return ParseLiteral("true");
      case 'f':
        out.kind = Node::Kind::kBool;
        return ParseLiteral("false");
      case 'n':
        out.kind = Node::Kind::kNull;
        return ParseLiteral("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out.kind = Node::Kind::kNumber;
          return ParseNumber(out.text);
        }
        return Invalid(context);
    }
  }

  // The position advances over each matching character, so a mismatch reports the first character
  // that differs: "trxe" reports 'x' where 'u' was expected.
  Error ParseLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEOF();
      if (s_[pos_] != word[i]) {
        return Error::Format("invalid character {} in literal {} (expecting {})", QuoteChar(Peek()), word,
                             QuoteChar(static_cast<unsigned char>(word[i])));
      }
    }
    return {};
  }

  // Follows the JSON number grammar and keeps the text as written; ValueFromNode converts it
  // later. A leading zero ends the integer part, so in "01" only "0" is taken and the caller
  // rejects the leftover '1'.
  Error ParseNumber(std::string& text) {
    std::size_t start = pos_;
    auto digit = [&] { return !AtEnd() && Peek() >= '0' && Peek() <= '9'; };
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!digit()) return Invalid(" in numeric literal");
    }
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!digit()) return Invalid(" after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      // The sign is optional, but at least one exponent digit is required: "1e+" gives unexpected
      // EOF, and "1e+x" reports 'x'.
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      if (!digit()) return Invalid(" in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    text.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Reads exactly four hex digits, most significant first, so "00e9" yields 0xE9. HexValue gives a
  // negative number for a character that is not a hex digit.
  Error ReadHex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (AtEnd()) return UnexpectedEOF();
      int h = HexValue(s_[pos_]);
      if (h < 0) return Invalid(" in \\u hexadecimal character escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return {};
  }

  Error ParseString(std::string& out) {
    ++pos_;  // opening quote
    std::string raw;
    for (;;) {
      if (AtEnd()) return UnexpectedEOF();
      unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      // JSON requires raw control characters below 0x20 to be escaped inside strings, so they are
      // refused here.
      if (c < 0x20) return Invalid(" in string literal");
      if (c != '\\') {
        if (c < 0x80) {
          raw.push_back(static_cast<char>(c));
          ++pos_;
          continue;
        }
        // A multi-byte sequence is copied whole when ValidSequenceLength accepts it. Otherwise
        // only the offending byte is replaced by U+FFFD and scanning resumes at the next byte, so
        // each bad byte costs one replacement character.
        std::size_t n = ValidSequenceLength(s_.substr(pos_));
        if (n == 0) {
          raw += "\xEF\xBF\xBD";  // invalid UTF-8 becomes U+FFFD
          ++pos_;
        } else {
          raw.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      ++pos_;
      if (AtEnd()) return UnexpectedEOF();
      char e = s_[pos_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          raw.push_back(e);
          ++pos_;
          break;
        case 'b':
          raw.push_back('\b');
          ++pos_;
          break;
        case 'f':
          raw.push_back('\f');
          ++pos_;
          break;
        case 'n':
          raw.push_back('\n');
          ++pos_;
          break;
        case 'r':
          raw.push_back('\r');
          ++pos_;
          break;
        case 't':
          raw.push_back('\t');
          ++pos_;
          break;
        case 'u': {
          ++pos_;
          std::uint32_t cp;
          if (Error err = ReadHex4(cp)) return err;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half right after it.
            std::uint32_t low = 0;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              std::size_t save = pos_;
              pos_ += 2;
              if (Error err = ReadHex4(low)) return err;
              if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              } else {
                // When the second escape is not a low surrogate, the position goes back to it, so
                // the next pass of the loop reads it as a character of its own.
                pos_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A lone low surrogate also becomes U+FFFD, so the output never contains encoded
            // surrogates.
            cp = 0xFFFD;
          }
          AppendCodePoint(raw, cp);
          break;
        }
        default:
          return Invalid(" in string escape code");
      }
    }
    out = std::move(raw);
    return {};
  }

  // Starts with the '[' at the current position. An empty array may contain whitespace, and a
  // trailing comma fails because the next element must start a value.
  Error ParseArray(Node& out, int depth) {
    out.kind = Node::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Error::New("EOF");
    if (Peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      Node item;
      if (Error err = ParseValue(item, " looking for beginning of value", depth + 1)) return err;
      out.items.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return Error::New("EOF");
      if (Peek() == ',') {
        ++pos_;
        SkipSpace();
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        return {};
      }
      return Invalid(" after array element");
    }
  }

  Error ParseObject(Node& out, int depth) {
    out.kind = Node::Kind::kObject;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Error::New("EOF");
    if (Peek() == '}') {
      ++pos_;
      return {};
    }
    // Empty for the first key and set after each comma, so the error text for a key that is not a
    // string depends on whether a comma came before it.
    std::string_view keyContext;  // the first key has no context in Go's texts
    for (;;) {
      if (AtEnd()) return Error::New("EOF");
      if (Peek() != '"') return Invalid(keyContext);
      std::string key;
      if (Error err = ParseString(key)) return err;
      SkipSpace();
      if (AtEnd()) return Error::New("EOF");
      if (Peek() != ':') return Invalid(" after object key");
      ++pos_;
      SkipSpace();
      Node value;
      if (Error err = ParseValue(value, " looking for beginning of value", depth + 1)) return err;
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(value));
      SkipSpace();
      if (AtEnd()) return Error::New("EOF");
      if (Peek() == ',') {
        ++pos_;
        SkipSpace();
        keyContext = " looking for beginning of object key string";
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      return Invalid(" after object key:value pair");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

Result<Node> ParseNode(std::string_view json) { return Parser(json).ParseDocument(); }

// Derives a type from the shape of the JSON: arrays become tuples with one type per item, and
// objects become objects, so [1, "a"] implies tuple([number, string]). A JSON null gives the
// dynamic type.
Type ImpliedType(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return Type::Dynamic();
    case Node::Kind::kBool:
      return Type::Bool();
    case Node::Kind::kNumber:
      return Type::Number();
    case Node::Kind::kString:
      return Type::String();
    case Node::Kind::kArray: {
      std::vector<Type> elems;
      elems.reserve(n.items.size());
      for (const auto& item : n.items) elems.push_back(ImpliedType(item));
      return Type::Tuple(std::move(elems));
    }
    case Node::Kind::kObject: {
      std::vector<std::pair<std::string, Type>> attrs;
      attrs.reserve(n.keys.size());
      // Object keys go through NormalizeNFC here and in ValueFromNode, so the attribute names of
      // the implied type and of the value read with it agree.
      for (std::size_t i = 0; i < n.keys.size(); ++i) attrs.emplace_back(NormalizeNFC(n.keys[i]), ImpliedType(n.items[i]));
      return Type::Object(std::move(attrs));
    }
  }
  return Type::Dynamic();
}

Result<Type> TypeFromNode(const Node& n);

Result<Value> ValueFromNode(const Node& n, const Type& type) {
  // A JSON null is accepted for any wanted type. When the wanted type is dynamic, it gives a null
  // of the dynamic type.
  if (n.kind == Node::Kind::kNull) return Value::Null(type);
  switch (type.kind()) {
    // A dynamic slot expects the wrapper that WriteValue writes: an object with exactly the
    // members "value" and "type", in any order. The type member is read first and the value is
    // then read against that type. When a member is repeated, the last one seen is used.
    case Type::Kind::kDynamic: {
      if (n.kind != Node::Kind::kObject) return Error::New("missing expected {");
      const Node* valueNode = nullptr;
      const Node* typeNode = nullptr;
      for (std::size_t i = 0; i < n.keys.size(); ++i) {
        const std::string& key = n.keys[i];
        const Node& member = n.items[i];
        if (key == "value") {
          valueNode = &member;
        } else if (key == "type") {
          typeNode = &member;
        } else {
          return Error::Format("invalid key {} in dynamically-typed value", base::Quote(key));
        }
      }
      if (typeNode == nullptr) return Error::New("missing type in dynamically-typed value");
      if (valueNode == nullptr) return Error::New("missing value in dynamically-typed value");
      auto t = TypeFromNode(*typeNode);
      if (!t.ok()) return t.error();
      return ValueFromNode(*valueNode, *t);
    }
    case Type::Kind::kString:
      // A string target also takes a number, as its text unchanged, and a bool, as "true" or
      // "false", so 1.50 reads as the string "1.50".
      if (n.kind == Node::Kind::kString || n.kind == Node::Kind::kNumber) return Value::StringVal(n.text);
      if (n.kind == Node::Kind::kBool) return Value::StringVal(n.boolean ? "true" : "false");
      return Error::New("string is required");
    case Type::Kind::kNumber:
      if (n.kind == Node::Kind::kNumber) {
        // Number::Parse works on the text the parser kept. A quoted number goes through the
        // standard conversion and fails with that conversion's message when the text is not a
        // number.
        auto num = Number::Parse(n.text);
        if (!num) return Error::New("a number is required");
        return Value::NumberVal(std::move(*num));
      }
      if (n.kind == Node::Kind::kString) return Convert(Value::StringVal(n.text), type);
      return Error::New("number is required");
    case Type::Kind::kBool:
      if (n.kind == Node::Kind::kBool) return Value::BoolVal(n.boolean);
      if (n.kind == Node::Kind::kString) return Convert(Value::StringVal(n.text), type);
      return Error::New("bool is required");
    case Type::Kind::kList:
    case Type::Kind::kSet: {
      if (n.kind != Node::Kind::kArray) return Error::New("missing expected [");
      if (n.items.empty()) return type.IsList() ? Value::EmptyList(type.ElementType()) : Value::EmptySet(type.ElementType());
      Value::Elements elems;
      elems.reserve(n.items.size());
      for (const auto& item : n.items) {
        auto v = ValueFromNode(item, type.ElementType());
        if (!v.ok()) return v.error();
        elems.push_back(std::move(v).value());
      }
      return type.IsList() ? Value::ListVal(std::move(elems)) : Value::SetVal(std::move(elems));
    }
    case Type::Kind::kMap: {
      if (n.kind != Node::Kind::kObject) return Error::New("missing expected {");
      if (n.keys.empty()) return Value::EmptyMap(type.ElementType());
      Value::Entries entries;
      entries.reserve(n.keys.size());
      for (std::size_t i = 0; i < n.keys.size(); ++i) {
        auto v = ValueFromNode(n.items[i], type.ElementType());
        if (!v.ok()) return v.error();
        entries.emplace_back(NormalizeNFC(n.keys[i]), std::move(v).value());
      }
      return Value::MapVal(std::move(entries));
    }
    case Type::Kind::kObject: {
      if (n.kind != Node::Kind::kObject) return Error::New("missing expected {");
      // Members are collected by normalized name, and a repeated key overwrites the earlier value.
      // A key that the object type lacks fails the read. Attributes the JSON leaves out become
      // nulls of their types, so {"a":1} read as object({a: number, b: string}) gives b = null.
      std::map<std::string, Value, std::less<>> members;
      for (std::size_t i = 0; i < n.keys.size(); ++i) {
        std::string key = NormalizeNFC(n.keys[i]);
        const Type* attrType = type.AttributeType(key);
        if (attrType == nullptr) return Error::Format("unsupported attribute {}", base::Quote(key));
        auto v = ValueFromNode(n.items[i], *attrType);
        if (!v.ok()) return v.error();
        members.insert_or_assign(std::move(key), std::move(v).value());
      }
      Value::Entries entries;
      entries.reserve(type.Attributes().size());
      for (const auto& a : type.Attributes()) {
        auto it = members.find(a.name);
        entries.emplace_back(a.name, it != members.end() ? std::move(it->second) : Value::Null(a.type));
      }
      return Value::ObjectVal(std::move(entries));
    }
    case Type::Kind::kTuple: {
      if (n.kind != Node::Kind::kArray) return Error::New("missing expected [");
      const auto& types = type.TupleElements();
      if (n.items.size() > types.size()) return Error::Format("too many tuple elements (need {})", types.size());
      if (n.items.size() < types.size()) return Error::Format("not enough tuple elements (need {})", types.size());
      Value::Elements elems;
      elems.reserve(types.size());
      for (std::size_t i = 0; i < types.size(); ++i) {
        auto v = ValueFromNode(n.items[i], types[i]);
        if (!v.ok()) return v.error();
        elems.push_back(std::move(v).value());
      }
      return Value::TupleVal(std::move(elems));
    }
  }
  return Error::New("unsupported type");
}

// Reads the format that WriteType writes: a primitive name as a string, or a two-element array of
// a kind name and its argument, such as ["list","string"] or ["object",{"a":"number"}].
Result<Type> TypeFromNode(const Node& n) {
  if (n.kind == Node::Kind::kString) {
    if (n.text == "string") return Type::String();
    if (n.text == "number") return Type::Number();
    if (n.text == "bool") return Type::Bool();
    if (n.text == "dynamic") return Type::Dynamic();
    return Error::Format("invalid primitive type name {}", base::Quote(n.text));
  }
  if (n.kind != Node::Kind::kArray || n.items.size() != 2 || n.items[0].kind != Node::Kind::kString) {
    return Error::New("invalid complex type description");
  }
  const std::string& kind = n.items[0].text;
  const Node& arg = n.items[1];
  if (kind == "list" || kind == "map" || kind == "set") {
    auto elem = TypeFromNode(arg);
    if (!elem.ok()) return elem.error();
    if (kind == "list") return Type::List(*elem);
    if (kind == "map") return Type::Map(*elem);
    return Type::Set(*elem);
  }
  if (kind == "object") {
    if (arg.kind != Node::Kind::kObject) return Error::New("invalid object type description");
    std::vector<std::pair<std::string, Type>> attrs;
    for (std::size_t i = 0; i < arg.keys.size(); ++i) {
      auto t = TypeFromNode(arg.items[i]);
      if (!t.ok()) return t.error();
      attrs.emplace_back(arg.keys[i], std::move(t).value());
    }
    return Type::Object(std::move(attrs));
  }
  if (kind == "tuple") {
    if (arg.kind != Node::Kind::kArray) return Error::New("invalid tuple type description");
    std::vector<Type> elems;
    for (const auto& item : arg.items) {
      auto t = TypeFromNode(item);
      if (!t.ok()) return t.error();
      elems.push_back(std::move(t).value());
    }
    return Type::Tuple(std::move(elems));
  }
  return Error::Format("invalid complex type kind name {}", base::Quote(kind));
}

// ---- writing ---------------------------------------------------------------

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = ValidSequenceLength(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The three-byte encodings E2 80 A8 and E2 80 A9 are U+2028 and U+2029 and are written as
    // escapes. Every other valid sequence is copied through unchanged.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Writes primitives as quoted names, collections as [kind, element], objects as ["object", {name:
// type}] and tuples as ["tuple", [types]]. This is the format TypeFromNode reads.
void WriteType(std::string& out, const Type& t) {
  switch (t.kind()) {
    case Type::Kind::kDynamic:
      out += "\"dynamic\"";
      return;
    case Type::Kind::kString:
      out += "\"string\"";
      return;
    case Type::Kind::kNumber:
      out += "\"number\"";
      return;
    case Type::Kind::kBool:
      out += "\"bool\"";
      return;
    case Type::Kind::kList:
    case Type::Kind::kMap:
    case Type::Kind::kSet:
      out += t.IsList() ? "[\"list\"," : (t.IsMap() ? "[\"map\"," : "[\"set\",");
      WriteType(out, t.ElementType());
      out.push_back(']');
      return;
    case Type::Kind::kObject: {
      out += "[\"object\",{";
      bool first = true;
      for (const auto& a : t.Attributes()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, a.name);
        out.push_back(':');
        WriteType(out, a.type);
      }
      out += "}]";
      return;
    }
    case Type::Kind::kTuple: {
      out += "[\"tuple\",[";
      bool first = true;
      for (const auto& e : t.TupleElements()) {
        if (!first) out.push_back(',');
        first = false;
        WriteType(out, e);
      }
      out += "]]";
      return;
    }
  }
}

Error WriteValue(std::string& out, const Value& v, const Type& t) {
  // An unknown anywhere in the value fails the whole write. A null is written as null whatever the
  // wanted type, without the dynamic wrapper.
  if (!v.IsKnown()) return Error::New("value is not known");
  if (v.IsNull()) {
    out += "null";
    return {};
  }
  // For a dynamic wanted type, the value is written against its own type and followed by that
  // type, so the reader can rebuild it. Dynamic parts nested deeper get wrappers of their own.
  if (t.IsDynamic()) {
    out += "{\"value\":";
    if (Error err = WriteValue(out, v, v.type())) return err;
    out += ",\"type\":";
    WriteType(out, v.type());
    out.push_back('}');
    return {};
  }
  switch (v.type().kind()) {
    case Type::Kind::kString:
      WriteString(out, v.AsString());
      return {};
    case Type::Kind::kNumber:
      // JSON has no infinity, so such a number fails. Other numbers are written as Number's own
      // text.
      if (v.AsNumber().IsInfinity()) return Error::New("cannot serialize infinity as JSON");
      out += v.AsNumber().ToString();
      return {};
    case Type::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return {};
    case Type::Kind::kList:
    case Type::Kind::kSet:
    case Type::Kind::kTuple: {
      out.push_back('[');
      const auto& elems = v.AsElements();
      for (std::size_t i = 0; i < elems.size(); ++i) {
        if (i > 0) out.push_back(',');
        const Type& et = t.IsTuple() ? t.TupleElements()[i] : t.ElementType();
        if (Error err = WriteValue(out, elems[i], et)) return err;
      }
      out.push_back(']');
      return {};
    }
    case Type::Kind::kMap:
    case Type::Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, e] : v.AsEntries()) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, key);
        out.push_back(':');
        // An attribute that the wanted object type does not list is written against the entry's
        // own type.
        const Type* et = t.IsObject() ? t.AttributeType(key) : &t.ElementType();
        if (Error err = WriteValue(out, e, et != nullptr ? *et : e.type())) return err;
      }
      out.push_back('}');
      return {};
    }
    case Type::Kind::kDynamic:
      break;
  }
  return Error::New("value is not known");
}

}  // namespace

Result<std::string> MarshalJSON(const Value& v, const Type& type) {
  // When the value's type differs from a wanted type that is not dynamic, the value is converted
  // first by the standard conversion, and that conversion's error is returned unchanged.
  if (type != v.type() && !type.IsDynamic()) {
    auto converted = Convert(v, type);
    if (!converted.ok()) return converted.error();
    return MarshalJSON(*converted, type);
  }
  std::string out;
  if (Error err = WriteValue(out, v, type)) return err;
  return out;
}

Result<Type> ImpliedTypeOfJSON(std::string_view json) {
  auto node = ParseNode(json);
  if (!node.ok()) return node.error();
  return ImpliedType(*node);
}

Result<Value> UnmarshalJSON(std::string_view json, const Type& type) {
  auto node = ParseNode(json);
  if (!node.ok()) return node.error();
  return ValueFromNode(*node, type);
}

// Reads with the implied type, so arrays become tuples and objects become objects, never lists or
// maps.
Result<Value> ValueFromJSON(std::string_view json) {
  auto node = ParseNode(json);
  if (!node.ok()) return node.error();
  return ValueFromNode(*node, ImpliedType(*node));
}

std::string MarshalTypeJSON(const Type& type) {
  std::string out;
  WriteType(out, type);
  return out;
}

Result<Type> UnmarshalTypeJSON(std::string_view json) {
  auto node = ParseNode(json);
  if (!node.ok()) return node.error();
  return TypeFromNode(*node);
}

}  // namespace quodra::platform::cty
