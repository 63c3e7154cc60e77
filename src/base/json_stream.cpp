#include "base/json_stream.h"

namespace quodra::base {

void JsonStream::Flush() {
  std::string& text = writer_.text();
  // After a failure the text is dropped: nothing more reaches the sink.
  if (!error_ && !text.empty()) error_ = sink_(text);
  text.clear();
}

base::Error JsonStream::Finish() {
  if (sink_) Flush();
  return error_;
}

}  // namespace quodra::base
