// A pull reader over JSON text, for decoding stored documents straight into
// typed records without building a document tree first (state files can be
// large; a tree costs many times the file's size).
//
// The reader checks the JSON grammar strictly. Invalid UTF-8 inside strings
// becomes U+FFFD, as do lone surrogate escapes. A reader exists only for the
// steps a caller hands to Read (or ReadPiece): malformed input or a value of
// the wrong kind ends those steps, and Read returns the failure as an Error
// whose message names the byte offset. Nothing is thrown out of Read.
//
// The reader works on a whole text, which must stay alive and unchanged
// while the reader is used (keys and string views point into it), or pulls
// the text from a source as it goes, holding only a window of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace quodra::base {

// An object's text cut between members into runs (see SplitMembers).
struct MemberRuns {
  // Each run holds whole members separated by commas, without the braces.
  std::vector<std::string_view> runs;
  // The length of the object's text, braces included.
  std::size_t size = 0;
};

// Cuts the object at the start of `text` (its '{' first) between members
// into runs of at least `runBytes` bytes (the last may be shorter), so that
// the runs can be read apart. Only strings and nesting are followed, not the
// grammar: a reader must check each run. Nullopt when `text` does not start
// with '{' or ends before the object does.
std::optional<MemberRuns> SplitMembers(std::string_view text, std::size_t runBytes);

class JsonReader {
 public:
  // Fills `buffer` with up to `capacity` further bytes of the text and
  // returns how many; 0 at the end of the text.
  using Source = std::function<std::size_t(char* buffer, std::size_t capacity)>;

  // Why a read stopped: the message, naming the byte offset ("expected ':'
  // at offset 12"; "unexpected end of JSON input at offset 40" when the text
  // ends early), and that offset in the whole text.
  struct Failure {
    std::string message;
    std::size_t offset = 0;
  };
  // Reading steps: they pull values from the reader they are given, which
  // lives only while they run.
  using Steps = std::function<void(JsonReader&)>;

  // Runs `steps` on a reader over `text`. A failure ends them and comes back
  // as an Error with the failure's message; an empty Error when they finish.
  // Steps that need the text to end after their value call ExpectEnd.
  static Error Read(std::string_view text, const Steps& steps);
  // The same, pulling the text from `source` in pieces of about `window`
  // bytes (the window grows while a single string does not fit).
  static Error Read(Source source, const Steps& steps, std::size_t window = 256 * 1024);
  // Runs `steps` on a reader over `piece`, a part of a larger text that
  // starts at `offset` in it; the failure, if any, with its offset counted
  // from the start of the larger text.
  // `depth`: the objects and arrays the piece lies in, which count towards
  // the nesting limit.
  static std::optional<Failure> ReadPiece(std::string_view piece, std::size_t offset,
                                          const Steps& steps, std::size_t depth = 0);

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The first byte of the next token after white space; '\0' at the end.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  // Consumes a JSON null when one comes next.
  bool TryNull() {
    if (Peek() != 'n') return false;
    ExpectLiteral("null");
    return true;
  }

  // Reads a string, replacing `out`.
  void ReadString(std::string& out);
  // Reads a string and returns its text, which stays valid until the next
  // call on the reader (a view into the input when the string has no
  // escapes or invalid bytes).
  std::string_view ReadStringView();
  // Reads an integer that fits in 64 bits (no fraction or exponent).
  std::int64_t ReadInt();
  double ReadDouble();
  bool ReadBool();
  // Reads any value as a base::Value: objects as maps, arrays as lists,
  // integral numbers as Int (Uint above the int64 range), others as Double.
  // A key that comes twice in one object keeps its last value.
  base::Value ReadValue();
  // The same, replacing `out` in place.
  void ReadValue(base::Value& out);
  // Reads an object into `out`, replacing its contents (values as ReadValue
  // gives them).
  void ReadMap(base::Value::Map& out);
  // Skips any value.
  void Skip();

  // Objects: BeginObject(), then while (NextMember(key)) { read the value }.
  // The key view stays valid until the next call on the reader.
  void BeginObject();
  bool NextMember(std::string_view& key);
  // Arrays: BeginArray(), then while (NextElement()) { read the value }.
  void BeginArray();
  bool NextElement();

  // Requires that only white space is left.
  void ExpectEnd();
  // Consumes `c` when it is the next token.
  bool TryConsume(char c);

  // The offset in the whole text of the next byte to read.
  std::size_t Offset() const { return offset_ + static_cast<std::size_t>(p_ - begin_); }
  // The text from the next byte on, when the reader holds the whole text
  // (nullopt when it pulls the text from a source).
  std::optional<std::string_view> Rest() const {
    if (source_) return std::nullopt;
    return std::string_view(p_, static_cast<std::size_t>(end_ - p_));
  }
  // Moves past the first `n` bytes of the text Rest gave, which the caller
  // has read by other means.
  void Advance(std::size_t n) { p_ += n; }
  // The number of objects and arrays open around the next value.
  std::size_t Depth() const { return firstFlags_.size(); }
  // Keeps the text read from here on, until EndCapture.
  void BeginCapture();
  // The text read since BeginCapture, and with `ahead` also what the
  // reader holds beyond its position. Reading in pieces, the text is moved
  // into `storage`; otherwise it is a view into the whole text.
  std::string_view EndCapture(std::string& storage, bool ahead = false);

  // Ends the steps being run with the failure `what` at the current offset
  // (at the end of the text, "unexpected end of JSON input").
  [[noreturn]] void Fail(std::string_view what) const;
  // Ends the steps being run with `failure` as it stands (one met by
  // another reader over the same text).
  [[noreturn]] void Fail(Failure failure) const;
  // Runs `steps`, which read from this reader; a failure they meet ends them
  // and is returned instead of ending the steps this reader was made for.
  // After a failure the reader serves only EndCapture.
  std::optional<Failure> Try(const std::function<void()>& steps);

 private:
  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
  JsonReader(std::string_view piece, std::size_t offset) : JsonReader(piece) { offset_ = offset; }
  JsonReader(Source source, std::size_t window);
  // Runs `steps` on this reader, as Try does.
  std::optional<Failure> Run(const Steps& steps);

  void SkipSpace() {
    // Most tokens follow another directly or after one blank.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    SkipSpaceRun();
  }
  void SkipSpaceRun();
  // Makes more of the text available after end_, keeping the text from p_
  // on (which may move). False at the end of the text, or without a source.
  bool Refill();
  // Makes at least `n` bytes from p_ on available unless the text ends first.
  void Ensure(std::size_t n);
  void Expect(char c);
  // Enters the object or array that `bracket` opens, failing with `what`
  // when another token comes.
  void Open(char bracket, std::string_view what);
  // Steps past the ',' before the next member or element of the innermost
  // open object or array; false (and leaves it) at its closing `bracket`.
  bool NextItem(char bracket);
  void ExpectLiteral(std::string_view word);
  // Scans the number at p_, checking its grammar; returns its text and
  // whether it has a fraction or an exponent.
  std::string_view ScanNumber(bool& integral);
  // Reads the string whose opening quote is at p_ into `out`, appending.
  void ReadStringInto(std::string& out);
  // Reads the string whose opening quote is at p_: a view into the input
  // when it holds only plain bytes, otherwise its decoded text in `scratch`.
  std::string_view ReadStringAt(std::string& scratch);
  std::uint32_t ReadHex4();
  void ReadList(base::Value& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  // With a source: the window, the offset of its first byte in the whole
  // text, and whether the source is exhausted.
  Source source_;
  std::unique_ptr<char[]> window_;
  std::size_t windowSize_ = 0;
  std::size_t offset_ = 0;
  bool atEnd_ = true;
  // While capturing: where the part of the capture still in view begins,
  // and (reading in pieces) the part that left the window.
  const char* captureFrom_ = nullptr;
  std::string captured_;
  // Per nesting level of objects/arrays: whether a member was read yet.
  std::string firstFlags_;
  std::string keyScratch_;
  std::string stringScratch_;
  // Elements of the arrays being read, innermost last, so that each list is
  // allocated once at its final size.
  std::vector<base::Value> elements_;
};

}  // namespace quodra::base
