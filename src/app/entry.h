// The process entry: decides the mode from the command line and runs it. Main thread.
#pragma once

#include <string>
#include <vector>

namespace app {

// Returns the process exit code.
int runProcess(const std::vector<std::string>& args);

}  // namespace app
