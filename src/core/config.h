// The two configuration files under the installation root: the INI file with what the host needs before
// anything runs (ports, database and log paths) and the JSON runtime configuration read afresh by every
// handler. Loads and saves may run on any thread; saves are serialised and written atomically.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace core {

inline constexpr const char* kIniFileName = "zazidarore-native.ini";
inline constexpr const char* kConfigFileName = "zazidarore.config.json";
inline constexpr const char* kRedacted = "***redacted***";

struct NativeIniSettings {
  std::uint32_t webPort = 3018;
  std::uint32_t traySocketPort = 32180;
  std::string databasePath;
  std::string logPath;
};

// Raised when a folder the server needs cannot be created; `operation` is "create_directories".
class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::string operation, const std::string& message)
      : std::runtime_error(operation + ": " + message), operation_(std::move(operation)) {}
  const std::string& operation() const { return operation_; }

 private:
  std::string operation_;
};

// Reads the INI file (defaults for what is missing), resolves relative paths under the root, creates the
// folders the server writes to, writes the resolved values back and keeps a global copy. Throws ConfigError.
NativeIniSettings loadNativeIniSettings();
bool saveNativeIniSettings(const NativeIniSettings& settings, std::string* error = nullptr);
// The copy of the last load or save.
NativeIniSettings currentNativeIniSettings();

struct RuntimeConfig {
  std::uint32_t appPort = 3018;
  std::string collectorListenHost = "0.0.0.0";
  std::uint32_t collectorListenPort = 3018;
  std::string sqlitePath = "./data/zazidarore.sqlite";
  std::string sharedSecret;
  std::string publicBaseUrl;
  std::string telemetryEndpoint;  // empty: telemetry stays off until an operator sets an endpoint
  std::string telemetryRegion;
  bool telemetryEnabled = true;
  std::string templateVersion = "1.0.0";
  std::string collectorRulesVersion = "1.0.0";
  std::string collectorCapabilities =
      R"(["host","os","mainboard","cpu","memory","disk","network","graphics","display","battery"])";
  std::string collectorChannel = "rc";
  bool backupEnabled = true;
  std::uint32_t backupIntervalHours = 6;
  std::uint32_t backupRetentionCount = 14;
  std::string adminUsername = "admin";
  std::string adminPassword = "zamek";
  bool adminPasswordMustChange = false;
};

// Reads the JSON file; creates it on first run and rewrites a file holding the old shipped defaults. Keys
// that are missing, of the wrong type or out of range keep their defaults; a malformed file keeps every
// default (and is left as it is).
RuntimeConfig loadRuntimeConfig();
bool saveRuntimeConfig(const RuntimeConfig& config, std::string* error = nullptr);
// The copy of the last load or save.
RuntimeConfig currentRuntimeConfig();

// The file text written by saveRuntimeConfig.
std::string renderRuntimeConfigFile(const RuntimeConfig& config);
// The settings object (all nineteen keys in order) as compact JSON; the administrator password is redacted.
std::string renderRuntimeConfigData(const RuntimeConfig& config);
// `{"success":true,"data":` + renderRuntimeConfigData + `}`.
std::string renderRuntimeConfigJson(const RuntimeConfig& config);
// The same keys with both secrets redacted, as a bare object (diagnostics).
std::string renderRuntimeConfigRedacted(const RuntimeConfig& config);

std::string normalizePublicBaseUrl(std::string value, std::uint32_t appPort);
// The first-run file text, with a newly generated shared secret.
std::string defaultRuntimeConfigText();

}  // namespace core
