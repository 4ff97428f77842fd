// The status blocks that the operations status, the control console and the diagnostics embed: the machine
// baseline, the running process, who holds our two ports, and the version document. Plain functions that
// return JSON text; they read the system and the database (taking the lock themselves) and write nothing.
// Any thread that does not hold the database lock.
#pragma once

#include <string>

namespace ops {

// {"os","architecture","privilegeMode","totalMemoryBytes","availableMemoryBytes","diskRoot","diskTotalBytes",
// "diskFreeBytes"}; the disk is the one holding the installation root.
std::string BuildSystemBaselineJson();
// {"pid","parentPid","parentProcessPath","startedAt","uptimeSeconds","restartCountLast24h"}.
std::string BuildProcessInfoJson();
// {"webPort":{...},"traySocketPort":{...},"lastConflictAt","lastConflictMessage"}, each port
// {"port","occupiedByOtherProcess","ownerPid","ownerProcessPath"} (0 and "" when nobody listens).
std::string BuildPortStatusJson();
// The whole version reply, envelope included.
std::string BuildVersionJson();

// The program's build date and time ("Jul  9 2026 03:40:52").
std::string programBuildTime();

}  // namespace ops
