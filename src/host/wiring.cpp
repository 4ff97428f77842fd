#include "host/wiring.h"

#include "host/runtime.h"
#include "http/dispatcher.h"
#include "http/server.h"
#include "ops/runtime_status.h"
#include "storage/schema.h"

namespace host {

void wireFeatures() {
  RuntimeHooks hooks;
  hooks.httpListener = [](NativeIniSettings settings) {
    http::runHttpListener(std::move(settings), http::dispatch,
                          {[](bool listening) { ops::setWebListening(listening); },
                           [](const std::string& message) { ops::recordPortConflict(message); }});
  };
  hooks.refreshStatus = [](const NativeIniSettings& settings) { ops::RefreshRuntimeStatus(settings); };
  hooks.statusSummary = [] { return ops::BuildHealthJson(); };
  // Feature services and start-up steps register below.
  setRuntimeHooks(std::move(hooks));
}

}  // namespace host
