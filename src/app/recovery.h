// Administrator recovery from the command line: interactive ("--reset-admin") and file-driven
// ("--reset-admin-file"). Main thread only, before the runtime starts.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace app {

struct ResetResult {
  bool ok = false;
  std::string username;
  std::string password;  // the clear text just set, handed back to the operator once
};

// Sets the administrator name (the given one, else the configured one) and password (the given one, else 24
// random hex digits), stores the password hashed with the must-change flag, and saves the configuration.
ResetResult resetAdministrator(const std::optional<std::string>& username,
                               const std::optional<std::string>& password, bool mustChange);

// Reads "username"/"password" from the JSON fragment of the whole command line (arguments joined by spaces,
// first "{" to last "}"), resets, prints the outcome. Exit code; 1 without a reset when the fragment does not
// parse as an object.
int runInteractiveRecovery(const std::vector<std::string>& args, std::ostream& out);
// Reads the request file, which must be a JSON object with string "username" and "password" (either may be
// empty); anything else resets nothing. Writes the result file (owner only) when a path is given. Exit code.
int runFileRecovery(const std::string& requestPath, const std::optional<std::string>& resultPath);

}  // namespace app
