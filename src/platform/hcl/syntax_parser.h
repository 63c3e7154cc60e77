// The recursive-descent parser behind ParseConfig and ParseExpression.
// Internal to the hcl library: use parser.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hcl/ast.h"
#include "platform/hcl/diagnostic.h"
#include "platform/hcl/token.h"

namespace quodra::platform::hcl {

// Decodes the escapes of a quoted-string literal token (\n, \uNNNN, "$${",
// ...) and normalises the result to NFC. Bad escapes are reported to
// `diags` (positioned from `start`, the token's start) and left out.
// `begin` is the token's offset in the source of `map`.
std::string DecodeQuotedLit(std::string_view text, uint32_t begin, Diagnostics& diags,
                            const SourceMap& map);

class SyntaxParser {
 public:
  // `tokens`: the lexer's tokens with comments removed (a line comment
  // leaves its line break behind as a kNewline token).
  SyntaxParser(File& file, std::vector<Token> tokens, Diagnostics& diags)
      : arena_(file.arena()),
        src_(file.source()),
        map_(file.map()),
        toks_(std::move(tokens)),
        diags_(diags) {}

  const Body* ParseFileBody();
  const Expression* ParseWholeExpression();

  // How many errors the parser shows before it gives up on the rest of the
  // source (the lexer's errors already shown count against the limit).
  void SetErrorBudget(size_t budget) {
    errorBudget_ = budget;
    gaveUp_ = budget == 0;
  }
  // True when the parser stopped reading before the end of the source.
  bool GaveUp() const { return gaveUp_; }
  // Where it stopped.
  SrcRange StopRange() const { return R(toks_[std::min(next_, toks_.size() - 1)]); }

 private:
  friend class DepthGuard;

  // ---- tokens ----
  bool NewlinesSignificant() const { return newlines_.empty() || newlines_.back(); }
  void PushNewlines(bool significant) { newlines_.push_back(significant); }
  void PopNewlines() { newlines_.pop_back(); }
  // The next token, skipping line breaks where they do not count. After a
  // nesting-depth error every peek sees the end of the file, which unwinds
  // the parse.
  const Token& Peek() {
    if (tooDeep_ || gaveUp_) return toks_.back();
    if (!NewlinesSignificant()) {
      while (toks_[next_].type == TokenType::kNewline) ++next_;
    }
    return toks_[next_];
  }
  const Token& PeekRaw() const { return tooDeep_ || gaveUp_ ? toks_.back() : toks_[next_]; }
  // The token `n` places after Peek().
  const Token& PeekAt(size_t n) {
    Peek();
    size_t k = next_;
    bool skip = !NewlinesSignificant();
    while (n > 0 && k + 1 < toks_.size()) {
      ++k;
      if (skip && toks_[k].type == TokenType::kNewline) continue;
      --n;
    }
    while (skip && k + 1 < toks_.size() && toks_[k].type == TokenType::kNewline) ++k;
    return tooDeep_ || gaveUp_ ? toks_.back() : toks_[k];
  }
  Token Read() {
    Token t = Peek();
    if (t.type != TokenType::kEOF) ++next_;
    return t;
  }
  // The most recently consumed token.
  const Token& Prev() const { return toks_[next_ > 0 ? next_ - 1 : 0]; }

  SrcRange R(const Token& t) const { return map_.Src(t.begin, t.end); }
  static SrcRange Between(const SrcRange& a, const SrcRange& b) { return RangeBetween(a, b); }
  // The text form of a range of this source, for messages.
  std::string Where(const SrcRange& r) const { return RangeText(map_.Resolve(r)); }
  std::string_view Text(const Token& t) const { return t.Text(src_); }
  static bool IsKeywordLiteral(std::string_view s) { return s == "true" || s == "false" || s == "null"; }
  // `s` in the arena, or a view of the source when it is the token's text
  // unchanged (`raw`, a view into the source).
  std::string_view StoreString(std::string_view s, std::string_view raw = {}) {
    return s == raw ? raw : arena_.CopyString(s);
  }

  // Reports a structural error (always shown).
  void Error(std::string summary, std::string detail, SrcRange subject) {
    ++errors_;
    if (gaveUp_) return;
    diags_.AddError(std::move(summary), std::move(detail), map_.Resolve(subject));
    CountShown();
  }
  // Counts one more error shown; at the limit the parser gives up: every
  // later peek sees the end of the file, which unwinds the parse.
  void CountShown() {
    if (++shown_ >= errorBudget_) gaveUp_ = true;
  }
  // Reports a syntax error. Only the first of these is shown: later ones are
  // mostly consequences of it. Every error also stops the parsing of the
  // operators around the failed operand.
  void Fail(std::string summary, std::string detail, SrcRange subject);

  // ---- structure ----
  void ParseBodyItems(std::vector<Attribute>& attrs, std::vector<Block>& blocks, bool inBlock);
  bool ParseAttribute(const Token& ident, Attribute& attr);
  bool ParseBlock(const Token& typeTok, Block& block);
  void ParseSingleLineBody(std::vector<Attribute>& attrs);
  bool ParseLabelString(std::string_view& value, SrcRange& range);

  // ---- recovery ----
  template <typename Stop>
  void SkipUntil(Stop stop, bool consume);
  void RecoverToNewline();
  void RecoverToBlockClose();
  void RecoverTo(TokenType close);

  // ---- expressions ----
  const Expression* ParseExpression();
  const Expression* ParseConditional();
  const Expression* ParseBinary(size_t level);
  const Expression* ParseUnary();
  const Expression* ParsePostfix();
  const Expression* ParseTraversalChain(const Expression* term, std::optional<TraversalStep> root);
  const Expression* ParseAttrSplat(const Expression* source, const Token& dot, const Token& star);
  TraversalStep LegacyIndexStep(const Token& dot, const Token& num, bool inSplat, SrcRange errorAt);
  static bool ConstantKey(const Expression* key, LiteralValue& out);
  const Expression* ParseTerm();
  const Expression* ParseFunctionCall();
  const Expression* ParseTupleOrFor();
  const Expression* ParseObjectOrFor();
  bool IsForStart();
  const Expression* ParseFor(const Token& open, TokenType closeType);

  // ---- templates (template_parser.cpp) ----
  struct TemplateItem;
  const Expression* ParseTemplate();
  bool ReadTemplateItems(bool heredoc, std::vector<TemplateItem>& items, Token& close);
  void ReadDirective(std::vector<TemplateItem>& items);
  static void FlushHeredoc(std::vector<TemplateItem>& items);
  static void StripMarkers(std::vector<TemplateItem>& items);
  std::vector<const Expression*> BuildParts(const std::vector<TemplateItem>& items, size_t& i,
                                            bool nested, const Token& close);
  const Expression* BuildIf(const std::vector<TemplateItem>& items, size_t& i, const Token& close);
  const Expression* BuildFor(const std::vector<TemplateItem>& items, size_t& i, const Token& close);
  const Expression* PartsTemplate(const std::vector<const Expression*>& parts, uint32_t emptyAt);

  // ---- nodes ----
  // A placeholder stands where a syntax error left no expression.
  const Expression* Placeholder(SrcRange r);
  // Sets the height of `e` from its children's; past the depth limit reports
  // the error and returns a placeholder instead.
  const Expression* Finish(Expression* e, std::initializer_list<const Expression*> children);
  const Expression* FinishHeight(Expression* e, uint16_t childHeight);
  static uint16_t MaxHeight(const std::vector<const Expression*>& children);
  void TooDeepError(SrcRange r);

  Arena& arena_;
  std::string_view src_;
  const SourceMap& map_;
  std::vector<Token> toks_;
  size_t next_ = 0;
  std::vector<bool> newlines_;
  Diagnostics& diags_;
  // Set after an error inside the current item: follow-on errors are not
  // reported until the next item starts.
  bool recovery_ = false;
  size_t errors_ = 0;      // errors met so far, shown or not
  bool stopped_ = false;   // the file body ended at an unreadable item
  bool tooDeep_ = false;
  size_t shown_ = 0;  // errors shown
  size_t errorBudget_ = SIZE_MAX;
  bool gaveUp_ = false;
  int depth_ = 0;
  int blockDepth_ = 0;  // blocks open around the current item
};

// Counts one level of nesting for the life of a scope.
class DepthGuard {
 public:
  DepthGuard(SyntaxParser& p, SrcRange at) : p_(p) {
    if (++p_.depth_ > kMaxNestingDepth) p_.TooDeepError(at);
  }
  ~DepthGuard() { --p_.depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool TooDeep() const { return p_.tooDeep_; }

 private:
  SyntaxParser& p_;
};

}  // namespace quodra::platform::hcl
