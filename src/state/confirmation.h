// Questions the safe state operations ask on the terminal before they
// change the state.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quodra::state {

class ConfirmationHandler {
 public:
  virtual ~ConfirmationHandler() = default;
  // "MESSAGE (yes/no): "; yes for "yes" or "y" in any letter case.
  virtual base::Result<bool> Confirm(const std::string& message) = 0;
  // The dangerous-operation warning; yes only for "yes" in any letter case.
  virtual base::Result<bool> ConfirmDangerous(const std::string& operation,
                                              const std::string& resource,
                                              const std::vector<std::string>& impacts) = 0;
  // The title underlined with "=", the numbered details and the question
  // with its default; an empty answer takes the default.
  virtual base::Result<bool> ConfirmWithDetails(const std::string& title,
                                                const std::vector<std::string>& details,
                                                bool defaultYes) = 0;
};

// Asks on `out` and reads one line of `in` per question. An answer that
// never comes (end of input, or `interrupt` done while waiting) is the
// question's failure. `in`, `out` and `interrupt` must outlive the handler.
class CLIConfirmationHandler final : public ConfirmationHandler {
 public:
  CLIConfirmationHandler(std::istream& in, std::ostream& out, base::Context interrupt);

  base::Result<bool> Confirm(const std::string& message) override;
  base::Result<bool> ConfirmDangerous(const std::string& operation, const std::string& resource,
                                      const std::vector<std::string>& impacts) override;
  base::Result<bool> ConfirmWithDetails(const std::string& title,
                                        const std::vector<std::string>& details,
                                        bool defaultYes) override;

 private:
  base::Result<std::string> readResponse();

  std::istream& in_;
  std::ostream& out_;
  base::Context interrupt_;
};

// True when `answer`, trimmed and lower-cased, is "yes" or "y".
bool parseYesNo(const std::string& answer);

}  // namespace quodra::state
