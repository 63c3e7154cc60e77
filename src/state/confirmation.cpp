/*
 * Asks yes/no questions on an output stream and reads each answer as one line of an input stream.
 * readResponse flushes the prompt and waits through base::ReadInputLine, which also watches the
 * interrupt context. Answers are trimmed and lower-cased before they are compared, and
 * ConfirmWithDetails turns a blank line into its default.
 */
#include "state/confirmation.h"

#include <fmt/format.h>

#include "base/line_input.h"
#include "base/strings.h"

namespace quodra::state {

namespace {

// For example, "  YES " becomes "yes".
std::string Normalised(const std::string& answer) {
  return base::ToLowerASCII(base::TrimSpace(answer));
}

}  // namespace

bool parseYesNo(const std::string& answer) {
  const std::string a = Normalised(answer);
  return a == "yes" || a == "y";
}

CLIConfirmationHandler::CLIConfirmationHandler(std::istream& in, std::ostream& out,
                                               base::Context interrupt)
    : in_(in), out_(out), interrupt_(std::move(interrupt)) {}

base::Result<std::string> CLIConfirmationHandler::readResponse() {
  // The prompts end without a newline, so flushing makes them visible before the wait.
  out_.flush();
  auto line = base::ReadInputLine(in_, interrupt_);
  if (!line.ok()) return base::Error::Wrap(line.error(), "failed to read response");
  // A read with no line means end of input, which becomes an error rather than a no.
  if (!line->has_value()) return base::Error::New("failed to read response: end of input");
  return std::move(**line);
}

base::Result<bool> CLIConfirmationHandler::Confirm(const std::string& message) {
  out_ << fmt::format("{} (yes/no): ", message);
  QUODRA_ASSIGN_OR_RETURN(std::string answer, readResponse());
  return parseYesNo(answer);
}

base::Result<bool> CLIConfirmationHandler::ConfirmDangerous(const std::string& operation,
                                                            const std::string& resource,
                                                            const std::vector<std::string>& impacts) {
  out_ << "\n🚨 DANGEROUS OPERATION WARNING 🚨\n"
       << fmt::format("Operation: {}\n", operation) << fmt::format("Resource: {}\n", resource);
  if (!impacts.empty()) {
    out_ << "\nThis operation will impact:\n";
    for (const auto& impact : impacts) out_ << fmt::format("  - {}\n", impact);
  }
  out_ << "\nThis operation cannot be easily undone.\n"
       << "Type 'yes' to confirm or 'no' to cancel: ";
  QUODRA_ASSIGN_OR_RETURN(std::string answer, readResponse());
  // Only the full word counts here; "y" gives false.
  return Normalised(answer) == "yes";
}

base::Result<bool> CLIConfirmationHandler::ConfirmWithDetails(const std::string& title,
                                                              const std::vector<std::string>& details,
                                                              bool defaultYes) {
  // The underline has one '=' per byte of the title.
  out_ << fmt::format("\n{}\n", title) << std::string(title.size(), '=') << "\n";
  for (std::size_t i = 0; i < details.size(); ++i) {
    out_ << fmt::format("{}. {}\n", i + 1, details[i]);
  }
  out_ << fmt::format("\nDo you want to proceed? (yes/no) [{}]: ", defaultYes ? "yes" : "no");
  QUODRA_ASSIGN_OR_RETURN(std::string answer, readResponse());
  // A blank or all-space line takes the default; any other answer goes through parseYesNo, so an
  // unrecognised word is no even when the default is yes.
  if (base::TrimSpace(answer).empty()) return defaultYes;
  return parseYesNo(answer);
}

}  // namespace quodra::state
