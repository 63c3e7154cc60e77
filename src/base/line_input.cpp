/*
 * Reads one answer line, either from standard input by polling the descriptor and reading one byte
 * at a time so that a done `interrupt` can end the wait, or from any other stream with getline.
 * Both paths cut the answer at kMaxAnswerLine and give nullopt for end of input before any
 * character.
 */
#include "base/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace quodra::base {

namespace {

Error Interrupted() { return Error::New("interrupted"); }

Result<std::optional<std::string>> ReadStdinLine(const Context& interrupt) {
  std::string line;
  for (;;) {
    if (interrupt.Done()) return Interrupted();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The 100 ms timeout bounds how long a done interrupt goes unseen; a timeout or EINTR loops
    // back to check it.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      return Error::Format("failed to read the answer: {}", std::strerror(errno));
    }
    if (ready <= 0) continue;
    char ch = 0;
    const ssize_t got = ::read(STDIN_FILENO, &ch, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error::Format("failed to read the answer: {}", std::strerror(errno));
    }
    // End of input after some characters still returns them as the last line.
    if (got == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (ch == '\n') return std::optional<std::string>(line);
    // Bytes past the limit are still read, so the rest of an overlong line is consumed up to its
    // newline.
    if (line.size() < kMaxAnswerLine) line += ch;
  }
}

}  // namespace

Result<std::optional<std::string>> ReadInputLine(std::istream& in, const Context& interrupt) {
  if (&in == &std::cin) return ReadStdinLine(interrupt);
  if (interrupt.Done()) return Interrupted();
  std::string text;
  if (std::getline(in, text) || !text.empty()) {
    if (text.size() > kMaxAnswerLine) text.resize(kMaxAnswerLine);
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>();
}

}  // namespace quodra::base
