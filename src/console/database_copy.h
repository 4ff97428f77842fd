// The database copies the console's backup and restore actions make, behind one pair of functions so their
// implementation can change without touching the actions. Both hold the database lock for the whole copy.
// Any thread.
#pragma once

#include <string>

#include "core/status.h"

namespace console {

core::Status backupDatabase(const std::string& targetPath);
core::Status restoreDatabase(const std::string& sourcePath);

}  // namespace console
