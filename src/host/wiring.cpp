#include "host/wiring.h"

namespace host {

void wireFeatures() {
  // The HTTP front end, the tray channel and the features that own start-up backfill steps register here.
}

}  // namespace host
