// The data repair tools: the list of repairs and the run that rebuilds the derived data (field dictionary and
// field keys, configuration history, snapshot layers, organisation logs) from the primary data. Each repair
// runs in its own transaction under the database lock on the calling request worker, so a failed repair
// leaves its data as it was and the others still run. Running them again gives the same counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/message.h"

namespace maintenance {

struct RepairResult {
  std::string task;
  bool success = false;
  std::string detail;
};

// Runs the four repairs in order; one failing does not stop the others. Takes the lock itself.
std::vector<RepairResult> runRepairs();

// GET /api/repair/tasks
http::HttpResponse listRepairTasks(const http::RequestContext& ctx);
// POST /api/repair/run: 200 with the results, or 500 when any repair failed.
http::HttpResponse postRepairRun(const http::RequestContext& ctx);

}  // namespace maintenance
