// Installation events: lifecycle facts (start, stop, start-up failures) kept in the database and, for
// warnings and errors, handed to telemetry. Any thread; takes the database lock itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace core {

struct InstallationEvent {
  std::string type{};
  std::string level{};  // "info", "warn" or "error"
  std::string message{};
  std::optional<std::string> detail{};
  std::optional<std::int64_t> port{};
  std::optional<std::int64_t> ownerPid{};
  std::optional<std::string> ownerProcessPath{};
};

// The payload_json text of one event (keys in their fixed order).
std::string renderInstallationEventPayload(const InstallationEvent& event);

// Inserts the row when the database is open, then hands qualifying events to the telemetry sink.
void recordInstallationEvent(const InstallationEvent& event);

// Receives the telemetry event text of warnings, errors, "port-conflict" and "startup-failed". Installed once
// at start-up by whoever delivers telemetry; until then such events are only stored.
using TelemetrySink = std::function<void(const std::string& eventJson)>;
void setInstallationTelemetrySink(TelemetrySink sink);

}  // namespace core
