// Whether the collector can be handed out: the checks behind the release-readiness reply and the
// organisation readiness of the publication status. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace campaigns {

struct ReleaseReadiness {
  bool publicBaseUrlOk = true;
  bool configFileOk = true;
  bool sqliteOk = true;
  bool collectorTemplateOk = true;
  std::vector<std::string> issues;  // the messages of the failing checks, in check order
  bool ready() const { return issues.empty(); }
};

// True when employees' machines would be sent to themselves: the URL names "localhost" or "127.0.0.1"
// anywhere, or its host is another 127.x.x.x address or [::1].
bool pointsAtLoopback(std::string_view baseUrl);

ReleaseReadiness assessReleaseReadiness(std::string_view publicBaseUrl, bool configFileExists,
                                        bool databaseFileExists, bool collectorSourceFound);

}  // namespace campaigns
