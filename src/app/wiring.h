// Connects the features to the host: runtime hooks, start-up backfill steps, telemetry hand-offs.
// Called once by the process entry before any mode runs.
#pragma once

namespace app {

void wireFeatures();

}  // namespace app
