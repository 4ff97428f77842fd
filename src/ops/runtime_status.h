// The process-wide runtime status (listening, database, collector publication, addresses, paths, versions)
// and the replies built from it: the health document (also the status summary pushed to live subscribers) and
// the deployment self-check. The record has its own mutex; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"
#include "http/context.h"

namespace ops {

struct RuntimeStatus {
  bool webListening = false;
  bool databaseConnected = false;
  bool collectorPublished = false;
  std::string serverIp = "127.0.0.1";
  std::uint32_t webPort = 0;
  std::uint32_t traySocketPort = 0;
  std::string adminUrl;
  std::string downloadUrl;
  std::string databasePath;
  std::string logPath;
  std::optional<std::string> lastConflictAt;
  std::optional<std::string> lastConflictMessage;
};

void RefreshRuntimeStatus(const core::NativeIniSettings& settings);
RuntimeStatus runtimeStatus();
// The listener reports whether it accepts connections.
void setWebListening(bool listening);
// A port conflict seen at start-up.
void recordPortConflict(const std::string& message);

// The "buildCreatedAt" value of the build metadata file as JSON text, "null" when absent.
std::string buildCreatedAtJson();

// Whole reply bodies, envelope included.
std::string BuildHealthJson();
std::string BuildSelfCheckJson();

http::HttpResponse getHealth(const http::RequestContext& ctx);
http::HttpResponse getSelfCheck(const http::RequestContext& ctx);
http::HttpResponse getRuntimeUrls(const http::RequestContext& ctx);

}  // namespace ops
