// Static checks of one configuration file, for `validate config`: nothing
// is evaluated beyond literal constants, no variable value is needed, no
// module is fetched, no data source is read and no plug-in is started.
//
// - Syntax: the file parses; each error diagnostic of the parse is a
//   problem.
// - References: every reference read by the outputs, the locals, the
//   validation rules of the variables, the module arguments and the
//   provider, resource and create blocks (nested blocks included) names
//   something the file declares: var.X a variable block, local.X an entry
//   of the locals attribute, module.X a module block, output.X an output
//   block, data.T.N a data block, T.N a resource or create block of that
//   type and name (the names a for expression binds are not references).
//   Every function called is in the expression function table.
// - Providers: the file has a provider block, and the connection
//   attributes of the first one (host, database, username, password and
//   sslmode texts, port a whole number from 1 to 65535) are of that kind
//   when written as literals; an attribute written as an expression passes
//   when everything it reads and calls is declared, as above.
//
// The references and providers checks of a file that does not parse are
// not run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quodra::hcl {

// One problem a check found: where (file and line; line 0 when it concerns
// the whole file) and what.
struct ConfigProblem {
  std::string File;
  std::uint32_t Line = 0;
  std::string Message;
};

enum class CheckOutcome { kPassed, kFailed, kNotRun };

struct ConfigCheck {
  CheckOutcome Outcome = CheckOutcome::kNotRun;
  std::vector<ConfigProblem> Problems;  // in file order; empty unless failed
};

struct ConfigCheckOptions {
  bool Syntax = true;
  bool References = true;
  bool Providers = true;
};

// The outcome of each check asked for; absent when switched off.
struct ConfigChecks {
  std::optional<ConfigCheck> Syntax;
  std::optional<ConfigCheck> References;
  std::optional<ConfigCheck> Providers;

  // True when every check asked for passed.
  bool AllPassed() const;
};

// Checks the configuration file at `path` (read through the parse cache).
// A file that cannot be read fails the syntax check with the read error.
ConfigChecks ValidateConfigFile(const std::string& path, const ConfigCheckOptions& options);

}  // namespace quodra::hcl
