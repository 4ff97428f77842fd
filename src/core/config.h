// The two configuration files under the installation root: the INI file with what the host needs before
// anything runs (ports, database and log paths) and the JSON runtime configuration, kept in memory and
// re-read only when the file's stamp changes. Loads and saves may run on any thread; they share one mutex,
// saves are written atomically with owner-only permissions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace core {

inline constexpr const char* kIniFileName = "zazidarore-native.ini";
inline constexpr const char* kConfigFileName = "zazidarore.config.json";
inline constexpr const char* kRedacted = "***redacted***";
// The administrator password a first run writes; the configuration must be changed away from it.
inline constexpr const char* kDefaultAdminPassword = "zamek";
// The INI key (section "runtime") the first configuration load of a root leaves behind.
inline constexpr const char* kConfigCreatedKey = "configCreatedAt";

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
  // Days a snapshot keeps its normalized and display layers, and a collector report its body; 0 keeps them.
  std::uint32_t snapshotLayerRetentionDays = 30;
  std::uint32_t reportBodyRetentionDays = 30;
  std::string adminUsername = "admin";
  // Empty unless a file sets one: a configuration that cannot be read never signs anyone in.
  std::string adminPassword;
  bool adminPasswordMustChange = false;
};

// The configuration in memory, re-read when the file changed (its stamp differs, or it is young enough that
// a change could hide within one timestamp tick). Creates the file on the first run of a root and rewrites
// a file holding the old shipped defaults. Keys that are missing, of the wrong type or out of range keep
// their defaults. A file that disappears or stops parsing is written back from the last good configuration;
// with none in memory but a root that had one (the INI marker), nothing is written and a configuration that
// authenticates nothing (no password, no shared secret) applies until the file is repaired.
RuntimeConfig loadRuntimeConfig();
bool saveRuntimeConfig(const RuntimeConfig& config, std::string* error = nullptr);
// The copy of the last load or save.
RuntimeConfig currentRuntimeConfig();

// The file text written by saveRuntimeConfig.
std::string renderRuntimeConfigFile(const RuntimeConfig& config);
// The settings object (all twenty-one keys in order) as compact JSON; the administrator password is redacted.
std::string renderRuntimeConfigData(const RuntimeConfig& config);
// `{"success":true,"data":` + renderRuntimeConfigData + `}`.
std::string renderRuntimeConfigJson(const RuntimeConfig& config);
// The same keys with both secrets redacted, as a bare object (diagnostics).
std::string renderRuntimeConfigRedacted(const RuntimeConfig& config);

// Trailing "/" removed; empty becomes "http://<machine address>:<port>", where the caller passes the port
// the server listens on (the INI webPort).
std::string normalizePublicBaseUrl(std::string value, std::uint32_t port);
// The first-run file text, with a newly generated shared secret.
std::string defaultRuntimeConfigText();

}  // namespace core
