// The JSON shape of a release token as the public page and the batch routes show it: the row, its effective
// status, the client-facing download links and whether a package can be built. Any thread.
#pragma once

#include <string>

#include "campaigns/release_tokens.h"
#include "core/json.h"

namespace campaigns {

struct TokenViewContext {
  std::string baseUrl;
  bool downloadReady = false;
  std::string runtimeVersion;
  std::string nowIso;
};

// The base URL, the published collector and the active runtime version. Takes the lock briefly; call
// without holding it.
TokenViewContext readTokenViewContext();

void writeReleaseTokenView(core::JsonWriter& w, const ReleaseToken& token, const TokenViewContext& context);
std::string releaseTokenViewJson(const ReleaseToken& token, const TokenViewContext& context);

}  // namespace campaigns
