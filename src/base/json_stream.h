// The output side of the field tables (json_fields.h): a JSON writer whose
// text can go out to a sink in pieces while a large document is written,
// so that a save never holds the whole text, let alone a tree of it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quodra::base {

class JsonStream {
 public:
  // Receives the text in order; an error stops further output.
  using Sink = std::function<base::Error(std::string_view)>;

  // Without a sink the whole text stays in the stream (Take it at the end).
  explicit JsonStream(int indent, Sink sink = nullptr, std::size_t chunkSize = 1 << 20)
      : writer_(indent), sink_(std::move(sink)), chunkSize_(chunkSize) {}

  base::JsonWriter& writer() { return writer_; }

  // A point between two items: hands the text so far to the sink once it
  // reaches the chunk size.
  void Checkpoint() {
    if (sink_ && writer_.size() >= chunkSize_) Flush();
  }
  // Hands the rest of the text to the sink; returns the first error the
  // sink returned, if any.
  base::Error Finish();
  // The whole text, when there is no sink.
  std::string Take() { return std::move(writer_.text()); }
  // Whether the text goes out to a sink as it is written.
  bool HasSink() const { return sink_ != nullptr; }

 private:
  void Flush();

  base::JsonWriter writer_;
  Sink sink_;
  std::size_t chunkSize_;
  base::Error error_;
};

}  // namespace quodra::base
