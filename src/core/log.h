// The application log: one line per message in the log file (local time) and the same message pushed to the
// log/tray subscribers. The file is owner-only (created so, and made so when its path is set). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace core {

// While the path is empty nothing is written to disk; subscribers still receive every line.
void setLogPath(std::string path);
std::string logPath();
void appendLog(std::string_view message);

}  // namespace core
