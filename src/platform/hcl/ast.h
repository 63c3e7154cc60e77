// The syntax tree of HCL native-syntax files and expressions.
//
// A parse produces a File that owns its source bytes and every node of the
// tree. Nodes are plain structs allocated in the file's arena and refer to
// each other by pointer; they stay valid exactly as long as the File. Code
// that keeps an expression beyond the parse (for later evaluation) holds an
// ExprPtr, which shares ownership of the whole File.
//
// Ranges in the tree are SrcRanges (byte offsets), which turn into full
// Ranges with lines and columns wherever a Range is needed. Records are kept
// small (a large project's trees are mostly these records): arrays are
// CompactSpans and some texts TextViews, which read like std::span and
// std::string_view; narrow ranges that can be derived are methods.
//
// The tree is purely syntactic: the only values in it are literal constants.
// Every node's subtree height is at most kMaxNestingDepth, so a recursive
// walk over a tree needs a bounded stack.
//
// Walking: switch on Expression::kind and downcast with As<T>():
//
//   switch (e.kind) {
//     case ExprKind::kBinaryOp: {
//       const auto& b = e.As<BinaryOpExpr>();
//       ... b.lhs, b.op, b.rhs ...
//     }
//   }
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/hcl/arena.h"
#include "platform/hcl/compact.h"
#include "platform/hcl/pos.h"
#include "platform/hcl/source_map.h"

namespace quodra::platform::hcl {

// The deepest nesting of expressions (and of blocks) the parser accepts.
// Deeper input is reported as an error instead of being parsed.
inline constexpr int kMaxNestingDepth = 256;

// ---- literal constants ----

enum class LiteralKind : uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  // A placeholder the parser puts where a syntax error left no value; it
  // only occurs in trees whose parse reported errors.
  kUnknown,
};

// A constant written in the source.
struct LiteralValue {
  LiteralKind kind = LiteralKind::kNull;
  bool boolValue = false;
  // kNumber: the literal exactly as written ("3.14159265358979323846", "1e3"),
  // for conversion to an arbitrary-precision number. kString: the string's
  // text after escapes are decoded, in Unicode NFC.
  TextView text;

  // kNumber: the nearest double (an infinity when out of range).
  double number() const;

  static LiteralValue Null() { return LiteralValue{}; }
  static LiteralValue Bool(bool b) { return LiteralValue{LiteralKind::kBool, b, {}}; }
  static LiteralValue String(std::string_view s) { return LiteralValue{LiteralKind::kString, false, s}; }
  static LiteralValue Number(std::string_view text) { return LiteralValue{LiteralKind::kNumber, false, text}; }
  static LiteralValue Unknown() { return LiteralValue{LiteralKind::kUnknown, false, {}}; }
};

// ---- traversals ----

enum class StepKind : uint8_t {
  kRoot,   // the variable name a traversal starts from
  kAttr,   // .name
  kIndex,  // [key] with a constant key, also the legacy form .0
};

struct TraversalStep {
  TraversalStep(StepKind k, std::string_view n, SrcRange r) : kind(k), range(r), name(n) {}
  TraversalStep(const LiteralValue& k, SrcRange r)
      : kind(StepKind::kIndex), keyKind_(k.kind), keyBool_(k.boolValue), range(r), name(k.text) {}

  StepKind kind;

 private:
  // The rest of a kIndex step's key (its text is in `name`), kept here so
  // that a step needs no padding.
  LiteralKind keyKind_ = LiteralKind::kNull;
  bool keyBool_ = false;

 public:
  SrcRange range;  // the name, ".name" or "[key]"
  TextView name;   // kRoot, kAttr: the name; kIndex: the key's text

  // kIndex: the constant key.
  LiteralValue key() const { return LiteralValue{keyKind_, keyBool_, name}; }
};
static_assert(sizeof(TraversalStep) == 28);

// A chain of steps. An absolute traversal (of a ScopeTraversalExpr) starts
// with a kRoot step; a relative one (of a RelativeTraversalExpr) does not.
using Traversal = std::span<const TraversalStep>;

// ---- expressions ----

enum class ExprKind : uint8_t {
  kLiteral,
  kTemplate,
  kTemplateWrap,
  kTemplateJoin,
  kScopeTraversal,
  kRelativeTraversal,
  kIndex,
  kSplat,
  kAnonSymbol,
  kFunctionCall,
  kConditional,
  kBinaryOp,
  kUnaryOp,
  kTuple,
  kObject,
  kObjectKey,
  kFor,
  kParentheses,
};

// A short name for a node kind ("BinaryOp"), used in messages and dumps.
std::string_view ExprKindName(ExprKind k);

struct Expression {
  ExprKind kind;
  uint16_t height = 1;  // of the subtree rooted here; at most kMaxNestingDepth
  SrcRange range;

  template <typename T>
  const T& As() const {
    assert(kind == T::kKind);
    return static_cast<const T&>(*this);
  }
  template <typename T>
  const T* If() const {
    return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

 protected:
  Expression(ExprKind k, SrcRange r) : kind(k), range(r) {}
};

// A constant: number, string, bool or null (the keywords true, false, null).
struct LiteralExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kLiteral;
  LiteralExpr(SrcRange r, LiteralValue v) : Expression(kKind, r), value(v) {}
  LiteralValue value;
};
static_assert(sizeof(LiteralExpr) == 32);

// A quoted string or heredoc: its parts are converted to strings and joined.
// Literal text parts are LiteralExprs holding strings; %{if} directives are
// ConditionalExprs whose branches are templates; %{for} directives are
// TemplateJoinExprs.
struct TemplateExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kTemplate;
  explicit TemplateExpr(SrcRange r) : Expression(kKind, r) {}
  CompactSpan<const Expression*> parts;
};

// A quoted template that is a single interpolation ("${x}"): it yields the
// interpolated value unchanged, of whatever type.
struct TemplateWrapExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kTemplateWrap;
  TemplateWrapExpr(SrcRange r, const Expression* w) : Expression(kKind, r), wrapped(w) {}
  const Expression* wrapped;
};

// A %{for} directive: `tuple` is a ForExpr producing a tuple of strings,
// which are joined without separator.
struct TemplateJoinExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kTemplateJoin;
  TemplateJoinExpr(SrcRange r, const Expression* t) : Expression(kKind, r), tuple(t) {}
  const Expression* tuple;
};

// A variable reference with constant steps: a.b[0]["k"].
struct ScopeTraversalExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kScopeTraversal;
  explicit ScopeTraversalExpr(SrcRange r) : Expression(kKind, r) {}
  CompactSpan<TraversalStep> traversal;
};

// Constant steps applied to the value of another expression: f(x).a[0].
struct RelativeTraversalExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kRelativeTraversal;
  RelativeTraversalExpr(SrcRange r, const Expression* s) : Expression(kKind, r), source(s) {}
  const Expression* source;
  CompactSpan<TraversalStep> traversal;
};

// collection[key] with a key that is not a constant.
struct IndexExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kIndex;
  IndexExpr(SrcRange r, const Expression* c, const Expression* k)
      : Expression(kKind, r), collection(c), key(k) {}
  const Expression* collection;
  const Expression* key;
  SrcRange openRange;     // "["
  SrcRange bracketRange;  // "[" through "]"
};

// source[*].each or source.*.each: `each` is evaluated once per element of
// `source`, with the AnonSymbolExpr `item` standing for the element.
struct AnonSymbolExpr;
struct SplatExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kSplat;
  explicit SplatExpr(SrcRange r) : Expression(kKind, r) {}
  const Expression* source = nullptr;
  const Expression* each = nullptr;
  const AnonSymbolExpr* item = nullptr;
  SrcRange markerRange;  // "[*]" or ".*"
};

// The current element inside a splat's `each`.
struct AnonSymbolExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kAnonSymbol;
  explicit AnonSymbolExpr(SrcRange r) : Expression(kKind, r) {}
};

// name(args...); with `expandFinal` the last argument is a list or tuple
// whose elements become separate arguments (written "args...").
struct FunctionCallExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kFunctionCall;
  FunctionCallExpr(SrcRange r, std::string_view n) : Expression(kKind, r), name(n) {}
  TextView name;  // a view of the source
  CompactSpan<const Expression*> args;
  uint32_t openParen = 0;  // where the "(" is
  uint32_t closeParenBegin = 0;  // the ")", or where the call's text ends when it is missing
  uint32_t closeParenEnd = 0;
  bool expandFinal = false;

  SrcRange NameRange() const {
    return SrcRange{range.file, range.begin, range.begin + static_cast<uint32_t>(name.size())};
  }
  SrcRange OpenParenRange() const { return SrcRange{range.file, openParen, openParen + 1}; }
  SrcRange CloseParenRange() const { return SrcRange{range.file, closeParenBegin, closeParenEnd}; }
};
static_assert(sizeof(FunctionCallExpr) == 56);

// condition ? trueResult : falseResult
struct ConditionalExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kConditional;
  ConditionalExpr(SrcRange r, const Expression* c, const Expression* t, const Expression* f)
      : Expression(kKind, r), condition(c), trueResult(t), falseResult(f) {}
  const Expression* condition;
  const Expression* trueResult;
  const Expression* falseResult;
};

enum class BinaryOp : uint8_t {
  kOr,
  kAnd,
  kEqual,
  kNotEqual,
  kLessThan,
  kLessThanOrEqual,
  kGreaterThan,
  kGreaterThanOrEqual,
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kModulo,
};
enum class UnaryOp : uint8_t { kNot, kNegate };

// The operator as written ("&&", "<=").
std::string_view BinaryOpSymbol(BinaryOp op);

struct BinaryOpExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kBinaryOp;
  BinaryOpExpr(SrcRange r, BinaryOp o, const Expression* l, const Expression* rr)
      : Expression(kKind, r), op(o), lhs(l), rhs(rr) {}
  BinaryOp op;
  const Expression* lhs;
  const Expression* rhs;
};

// !operand or -operand.
struct UnaryOpExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kUnaryOp;
  UnaryOpExpr(SrcRange r, UnaryOp o, const Expression* v) : Expression(kKind, r), op(o), operand(v) {}
  UnaryOp op;
  const Expression* operand;
  SrcRange symbolRange;
};

// [a, b, c]
struct TupleExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kTuple;
  explicit TupleExpr(SrcRange r) : Expression(kKind, r) {}
  CompactSpan<const Expression*> items;
  SrcRange openRange;
};

// The key of an object item. A bare name (`name = ...`) is the string
// "name", not a variable: evaluate `wrapped` as a string key unless
// `forceNonLiteral`; a parenthesised key (`(name) = ...`) sets
// `forceNonLiteral` and is evaluated as an expression.
struct ObjectKeyExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kObjectKey;
  ObjectKeyExpr(SrcRange r, const Expression* w) : Expression(kKind, r), wrapped(w) {}
  const Expression* wrapped;
  bool forceNonLiteral = false;

  // The bare name when `wrapped` is a single-name traversal written without
  // parentheses (`a = 1` gives "a"); empty otherwise.
  std::string_view BareName() const;
};

struct ObjectItem {
  const ObjectKeyExpr* key;
  const Expression* value;
};

// { key = value, key: value }
struct ObjectExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kObject;
  explicit ObjectExpr(SrcRange r) : Expression(kKind, r) {}
  CompactSpan<ObjectItem> items;
  SrcRange openRange;
};

// [for k, v in coll : value if cond] or {for k, v in coll : key => value... if cond}.
// `keyVar` is empty when only one name is declared. `keyExpr` is null for
// the tuple form; `condition` is null without "if". `group` is the "..."
// of the object form.
struct ForExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kFor;
  explicit ForExpr(SrcRange r) : Expression(kKind, r) {}
  TextView keyVar;
  TextView valVar;
  const Expression* collection = nullptr;
  const Expression* keyExpr = nullptr;
  const Expression* valueExpr = nullptr;
  const Expression* condition = nullptr;
  bool group = false;
  SrcRange openRange;   // "[for" / "{for" (the directive opener in templates)
  SrcRange closeRange;  // "]" / "}"
};

// (inner)
struct ParenthesesExpr : Expression {
  static constexpr ExprKind kKind = ExprKind::kParentheses;
  ParenthesesExpr(SrcRange r, const Expression* i) : Expression(kKind, r), inner(i) {}
  const Expression* inner;
};

// ---- structure ----

struct Body;

// name = expr
struct Attribute {
  const Expression* expr;
  TextView name;   // a view of the source
  SrcRange range;  // name through the end of the expression

  SrcRange NameRange() const {
    return SrcRange{range.file, range.begin, range.begin + static_cast<uint32_t>(name.size())};
  }
  // The "=" (found in the source: only blanks and comments can come
  // between the name and it).
  SrcRange EqualsRange() const;
};
static_assert(sizeof(Attribute) == 32);

// type "label" label { body }
struct Block {
  const Body* body;
  TextView type;
  CompactSpan<std::string_view> labels;
  CompactSpan<SrcRange> labelRanges;
  SrcRange typeRange;
  uint32_t openBrace = 0;  // where the "{" is
  uint32_t closeBraceBegin = 0;  // the "}", or the end of the file when it is missing
  uint32_t closeBraceEnd = 0;

  SrcRange OpenBraceRange() const { return SrcRange{typeRange.file, openBrace, openBrace + 1}; }
  SrcRange CloseBraceRange() const { return SrcRange{typeRange.file, closeBraceBegin, closeBraceEnd}; }
  // The header: the type through the last label.
  SrcRange DefRange() const;
  // The type through the closing brace.
  SrcRange FullRange() const;
};
static_assert(sizeof(Block) == 72);

// The attributes and blocks of a file or of a block, each list in source
// order. Attribute names are unique within a body (a repeated name is a
// parse error and only the first definition is kept).
struct Body {
  CompactSpan<Attribute> attributes;
  CompactSpan<Block> blocks;
  SrcRange range;     // the whole body (of a block: its braces included)
  SrcRange endRange;  // where an omitted item would go: the end of the body

  const Attribute* FindAttribute(std::string_view name) const;
};

class File;
// An expression that keeps its File alive.
using ExprPtr = std::shared_ptr<const Expression>;

// A parsed file: its source, its syntax tree and the arena holding the tree.
// Always owned through std::shared_ptr<const File>.
class File : public std::enable_shared_from_this<File> {
 public:
  File(std::string filename, std::string source);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::string_view filename() const { return map_.filename(); }
  const std::string& source() const { return source_; }
  // Lines and columns of the source; every SrcRange of the tree refers to it.
  const SourceMap& map() const { return map_; }
  const Body& body() const { return *body_; }
  // A handle on `e` (a node of this file) sharing ownership of the file.
  ExprPtr Share(const Expression* e) const;

  Arena& arena() { return arena_; }
  void set_body(const Body* b) { body_ = b; }

 private:
  std::string source_;
  SourceMap map_;  // after source_, which it refers to
  Arena arena_;
  const Body* body_ = nullptr;
};

}  // namespace quodra::platform::hcl
