// Connects the features to the host: runtime hooks, start-up backfill steps, telemetry hand-offs.
// Called once by the process entry on the main thread before any mode runs and before any worker starts.
#pragma once

namespace app {

void wireFeatures();

}  // namespace app
