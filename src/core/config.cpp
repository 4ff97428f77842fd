/*
 * Loads and saves the INI settings (paths and ports) and the JSON runtime configuration, keeping a
 * guarded in-memory copy of each. loadNativeIniSettings fills iniCopy; until it runs,
 * currentNativeIniSettings answers a default-constructed value, whose webPort then feeds the
 * default config text and publicBaseUrl. loadRuntimeConfig rereads the JSON file only when its
 * stat stamp changes or is not yet trusted. When the file vanishes or breaks, it writes back the
 * last good configuration, and it writes defaults only for a root never configured before.
 * Rendering offers full, password-redacted and fully redacted forms, and saveRuntimeConfig writes
 * and caches in one step.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/ini_file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/time.h"

namespace core {
namespace {

// Every INI key this code reads or writes lives in this section.
constexpr const char* kSection = "runtime";
// isOldDefault compares the file's sharedSecret with this text.
constexpr const char* kOldDefaultSecret = "pnjkftrdfm-alsri-uarxta";
// The file holds the shared secret and the password hash: owner only.
constexpr unsigned kConfigFileMode = 0600;

// Guards every read-modify-write of the INI file and iniCopy, including the root marker functions
// below.
std::mutex& iniMutex() {
  static std::mutex m;
  return m;
}
NativeIniSettings& iniCopy() {
  static NativeIniSettings copy;
  return copy;
}

// Serialises every write of the JSON file and guards its global copy.
std::mutex& configMutex() {
  static std::mutex m;
  return m;
}
RuntimeConfig& configCopy() {
  static RuntimeConfig copy;
  return copy;
}

// from_chars for an unsigned type rejects a sign, spaces, trailing text and overflow: "8080" gives
// 8080, "8080x" and "" give nullopt, and "0" is accepted.
std::optional<std::uint32_t> parsePort(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// INI paths: "\" is a separator, and only a path starting at "/" is absolute; anything else (a drive-relative
// "C:name" too) lives under the root.
std::string resolvePath(std::string value) {
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  if (platform::isAbsolutePath(value)) return value;
  return rootFile(value);
}

// Throws ConfigError, so loadNativeIniSettings fails rather than continuing without the directory.
void ensureDirectory(const std::string& path) {
  std::string error;
  if (!platform::createDirectories(path, &error)) {
    throw ConfigError("create_directories", "cannot create directory " + path + ": " + error);
  }
}

}  // namespace

// Starts from root-relative defaults and overrides them only with non-empty or parseable INI
// values. It then creates the needed directories and saves back, which fills in missing keys and
// sets iniCopy.
NativeIniSettings loadNativeIniSettings() {
  NativeIniSettings settings;
  settings.databasePath = rootFile("data/zazidarore-native.sqlite");
  settings.logPath = rootFile("logs/zazidarore-native.log");

  const auto text = platform::readFile(rootFile(kIniFileName));
  // A missing file parses as empty text, so every setting keeps its default.
  const IniFile ini = IniFile::parse(text.value_or(""));
  if (auto v = ini.get(kSection, "databasePath"); v && !v->empty()) settings.databasePath = resolvePath(*v);
  if (auto v = ini.get(kSection, "logPath"); v && !v->empty()) settings.logPath = resolvePath(*v);
  if (auto v = parsePort(ini.get(kSection, "webPort"))) settings.webPort = *v;
  if (auto v = parsePort(ini.get(kSection, "traySocketPort"))) settings.traySocketPort = *v;

  ensureDirectory(platform::parentPath(settings.databasePath));
  ensureDirectory(platform::parentPath(settings.logPath));
  ensureDirectory(rootFile("collector"));
  ensureDirectory(rootFile("web"));

  saveNativeIniSettings(settings);
  return settings;
}

// iniCopy is updated before the write, so memory holds the new settings even when the write fails
// and false is returned. Other keys in the file are kept.
bool saveNativeIniSettings(const NativeIniSettings& settings, std::string* error) {
  std::lock_guard lock(iniMutex());
  const std::string path = rootFile(kIniFileName);
  IniFile ini = IniFile::parse(platform::readFile(path).value_or(""));
  ini.set(kSection, "webPort", std::to_string(settings.webPort));
  ini.set(kSection, "traySocketPort", std::to_string(settings.traySocketPort));
  ini.set(kSection, "databasePath", settings.databasePath);
  ini.set(kSection, "logPath", settings.logPath);
  iniCopy() = settings;
  return platform::writeFileAtomic(path, ini.render(), error);
}

NativeIniSettings currentNativeIniSettings() {
  std::lock_guard lock(iniMutex());
  return iniCopy();
}

std::string normalizePublicBaseUrl(std::string value, std::uint32_t port) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (value.empty()) value = "http://" + platform::primaryIPv4() + ":" + std::to_string(port);
  return value;
}

// Each call generates a new random shared secret. "telemetryEnabled": true is written, but
// parseRuntimeConfig derives it from the endpoint, so with the empty endpoint here it loads as
// false.
std::string defaultRuntimeConfigText() {
  const std::string secret = "tavik-secret-" + platform::randomHex(24);
  const std::string baseUrl =
      "http://" + platform::primaryIPv4() + ":" + std::to_string(currentNativeIniSettings().webPort);
  std::string text = "{\n";
  text += "  \"appPort\": 3018,\n";
  text += "  \"collectorListenHost\": \"0.0.0.0\",\n";
  text += "  \"collectorListenPort\": 3018,\n";
  text += "  \"sqlitePath\": \"./data/zazidarore.sqlite\",\n";
  text += "  \"sharedSecret\": " + core::jsonQuote(secret) + ",\n";
  text += "  \"publicBaseUrl\": " + core::jsonQuote(baseUrl) + ",\n";
  text += "  \"telemetryEndpoint\": \"\",\n";
  text += "  \"telemetryRegion\": \"\",\n";
  text += "  \"telemetryEnabled\": true,\n";
  text += "  \"templateVersion\": \"1.0.0\",\n";
  text += "  \"collectorRulesVersion\": \"1.0.0\",\n";
  text +=
      "  \"collectorCapabilities\": [\"host\", \"os\", \"mainboard\", \"cpu\", \"memory\", \"disk\", "
      "\"network\", "
      "\"graphics\", \"display\", \"battery\"],\n";
  text += "  \"collectorChannel\": \"rc\",\n";
  text += "  \"backupEnabled\": true,\n";
  text += "  \"backupIntervalHours\": 6,\n";
  text += "  \"backupRetentionCount\": 14,\n";
  text += "  \"snapshotLayerRetentionDays\": 30,\n";
  text += "  \"reportBodyRetentionDays\": 30,\n";
  text += "  \"adminUsername\": \"admin\",\n";
  text += "  \"adminPassword\": " + core::jsonQuote(kDefaultAdminPassword) + ",\n";
  // The first sign-in must replace the built-in password.
  text += "  \"adminPasswordMustChange\": true\n";
  text += "}\n";
  return text;
}

namespace {

using Json = nlohmann::json;

// Null when doc is not an object or lacks the key.
const Json* member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

// Sets field only for integers 1 through INT32_MAX; 0, negatives, floats such as 3018.0, strings
// and larger values leave the default in place.
void readPositive(const Json& doc, const char* key, std::uint32_t& field) {
  const Json* v = member(doc, key);
  if (v == nullptr || !v->is_number_integer()) return;
  // nlohmann stores non-negative parsed integers as unsigned, so this branch handles values from
  // JSON text and bounds them before narrowing.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      field = static_cast<std::uint32_t>(n);
    }
    return;
  }
  const auto n = v->get<std::int64_t>();
  if (n > 0 && n <= std::numeric_limits<std::int32_t>::max()) field = static_cast<std::uint32_t>(n);
}

// 0 or more, up to the signed 32-bit range.
void readDays(const Json& doc, const char* key, std::uint32_t& field) {
  // Same checks as readPositive, except that 0 is accepted.
  const Json* v = member(doc, key);
  if (v == nullptr || !v->is_number_integer()) return;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      field = static_cast<std::uint32_t>(n);
    }
    return;
  }
  const auto n = v->get<std::int64_t>();
  if (n >= 0 && n <= std::numeric_limits<std::int32_t>::max()) field = static_cast<std::uint32_t>(n);
}

// An empty string keeps the field's default, so "" in the file cannot clear a value.
void readString(const Json& doc, const char* key, std::string& field) {
  const Json* v = member(doc, key);
  if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    field = v->get<std::string>();
  }
}

std::optional<bool> readBool(const Json& doc, const char* key) {
  const Json* v = member(doc, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Starts from RuntimeConfig's defaults; each reader overwrites a field only with a valid value.
RuntimeConfig parseRuntimeConfig(const Json& doc) {
  RuntimeConfig config;
  readPositive(doc, "appPort", config.appPort);
  readPositive(doc, "collectorListenPort", config.collectorListenPort);
  readPositive(doc, "backupIntervalHours", config.backupIntervalHours);
  readPositive(doc, "backupRetentionCount", config.backupRetentionCount);
  readDays(doc, "snapshotLayerRetentionDays", config.snapshotLayerRetentionDays);
  readDays(doc, "reportBodyRetentionDays", config.reportBodyRetentionDays);
  readString(doc, "collectorListenHost", config.collectorListenHost);
  readString(doc, "sqlitePath", config.sqlitePath);
  readString(doc, "sharedSecret", config.sharedSecret);
  readString(doc, "publicBaseUrl", config.publicBaseUrl);
  readString(doc, "telemetryEndpoint", config.telemetryEndpoint);
  readString(doc, "telemetryRegion", config.telemetryRegion);
  readString(doc, "templateVersion", config.templateVersion);
  readString(doc, "collectorRulesVersion", config.collectorRulesVersion);
  readString(doc, "collectorChannel", config.collectorChannel);
  readString(doc, "adminUsername", config.adminUsername);
  readString(doc, "adminPassword", config.adminPassword);
  // Kept as compact JSON text; the replace handler substitutes invalid UTF-8 instead of throwing
  // during dump.
  if (const Json* v = member(doc, "collectorCapabilities"); v != nullptr && v->is_array()) {
    config.collectorCapabilities = v->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Absent or non-boolean counts as enabled; only an explicit false turns backups off.
  config.backupEnabled = readBool(doc, "backupEnabled") != std::optional<bool>(false);
  // The built-in password (in its clear form) always asks for a change, whatever the file says.
  config.adminPasswordMustChange = readBool(doc, "adminPasswordMustChange") == std::optional<bool>(true) ||
                                   config.adminPassword == kDefaultAdminPassword;
  // The file's telemetryEnabled is never read: a non-empty endpoint alone enables telemetry.
  config.telemetryEnabled = !config.telemetryEndpoint.empty();
  config.publicBaseUrl = normalizePublicBaseUrl(config.publicBaseUrl, currentNativeIniSettings().webPort);
  return config;
}

// True only when sharedSecret equals kOldDefaultSecret and collectorChannel is "rc", both as
// strings.
bool isOldDefault(const Json& doc) {
  const Json* secret = member(doc, "sharedSecret");
  const Json* channel = member(doc, "collectorChannel");
  return secret != nullptr && channel != nullptr && secret->is_string() && channel->is_string() &&
         secret->get<std::string>() == kOldDefaultSecret && channel->get<std::string>() == "rc";
}

// What identifies one version of the file without reading it.
struct FileStamp {
  // Any difference in device, inode, size or modification time makes the cached configuration
  // stale.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// Example: {tv_sec 2, tv_nsec 5} gives 2000000005.
std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Unknown covers every stat failure other than ENOENT, such as a permission error, and triggers
// the keep-what-we-have branch.
enum class Probe { Present, Missing, Unknown };

// stamp is written only when the answer is Present.
Probe probe(const std::string& path, FileStamp& stamp) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? Probe::Missing : Probe::Unknown;
  stamp = {info.st_dev, info.st_ino, info.st_size, nanoseconds(info.st_mtim)};
  return Probe::Present;
}

// Uses the realtime clock because modification times are wall-clock times.
std::int64_t nowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// File timestamps advance in coarse ticks, so an edit within a tick of the last read can keep the stamp.
// A file younger than this is read again rather than trusted by its stamp.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// The configuration in memory, for the file it came from (tests and tools switch roots).
struct ConfigState {
  std::string path;
  // The last configuration parsed or saved for this path; it is what gets written back when the
  // file goes bad.
  std::optional<RuntimeConfig> lastGood;
  // The stamp of the file as last read or written; it is empty when probing after a write failed.
  std::optional<FileStamp> stamp;
  // Only when set may a matching stamp return lastGood without reading the file.
  bool stampTrusted = false;
  // Suppresses repeating the same failure notice on every call; it is cleared after a successful
  // read, restore or save.
  bool problemReported = false;
  bool rootMarked = false;  // the INI marker is known to be there
};
// Every access happens under configMutex.
ConfigState& state() {
  static ConfigState s;
  return s;
}
// Used when rootFile's answer changes, dropping all cached state for the old path.
ConfigState freshState(const std::string& path) {
  ConfigState fresh;
  fresh.path = path;
  return fresh;
}

// Whether a configuration was ever loaded from this root, and marking that it was. The marker lives in the
// INI file, which every start rewrites keeping unknown keys, so it survives restarts and the loss of the
// JSON file alike.
bool rootHadConfiguration() {
  std::lock_guard lock(iniMutex());
  const IniFile ini = IniFile::parse(platform::readFile(rootFile(kIniFileName)).value_or(""));
  const auto marker = ini.get(kSection, kConfigCreatedKey);
  return marker && !marker->empty();
}
// Keeps the first timestamp once one is present. The result of the write is not checked.
void markRootConfigured() {
  std::lock_guard lock(iniMutex());
  const std::string path = rootFile(kIniFileName);
  IniFile ini = IniFile::parse(platform::readFile(path).value_or(""));
  if (auto marker = ini.get(kSection, kConfigCreatedKey); marker && !marker->empty()) return;
  ini.set(kSection, kConfigCreatedKey, platform::utcNowIso());
  platform::writeFileAtomic(path, ini.render());
}

// Writes under the state mutex and records the stamp of what was written.
bool writeConfigFile(ConfigState& st, const std::string& text, std::string* error) {
  if (!platform::writeFileAtomic(st.path, text, error, kConfigFileMode)) return false;
  FileStamp stamp;
  if (probe(st.path, stamp) == Probe::Present) {
    st.stamp = stamp;
    st.stampTrusted = false;
  } else {
    st.stamp.reset();
  }
  return true;
}

}  // namespace

// Every decision is made under configMutex, and notices and root marking are collected there.
// Logging and marking happen after the lock is released.
RuntimeConfig loadRuntimeConfig() {
  std::vector<std::string> notices;
  bool markRoot = false;
  RuntimeConfig result;
  {
    std::lock_guard lock(configMutex());
    ConfigState& st = state();
    const std::string path = rootFile(kConfigFileName);
    if (st.path != path) st = freshState(path);

    FileStamp stamp;
    const Probe found = probe(path, stamp);
    // A matching but untrusted stamp does not return here: this call still rereads, and only a
    // later call with the same stamp uses the cache. For example, with mtime at t and checks at
    // t+1s and t+3s, the first rereads and stays untrusted, while the second sets trusted and
    // still rereads once.
    if (found == Probe::Present && st.lastGood && st.stamp == stamp) {
      if (st.stampTrusted) return *st.lastGood;
      st.stampTrusted = nowNs() - stamp.mtimeNs > kRacyWindowNs;
    }

    std::optional<std::string> text;
    if (found == Probe::Present) text = platform::readFile(path);
    // With no text, Json() is null, so parsed is false; a parse error gives a discarded value,
    // which is also rejected.
    Json doc = text ? Json::parse(*text, nullptr, false) : Json();
    const bool parsed = text && !doc.is_discarded() && doc.is_object();

    if (parsed) {
      // The old default is replaced by fresh default text with a new secret. The configuration
      // comes from that text even if the write fails.
      if (isOldDefault(doc)) {
        const std::string fresh = defaultRuntimeConfigText();
        writeConfigFile(st, fresh, nullptr);
        doc = Json::parse(fresh);
        notices.push_back(
            "检测到旧默认配置，已自动重写为调试管理员凭据 "
            "admin/zamek，并保留新的共享密钥；正式发布前请恢复更严格的管理员口令策略。");
      } else {
        st.stamp = stamp;
        st.stampTrusted = nowNs() - stamp.mtimeNs > kRacyWindowNs;
      }
      st.lastGood = parseRuntimeConfig(doc);
      st.problemReported = false;
      // The root is marked only on the first success for this state, avoiding an INI rewrite on
      // every load.
      markRoot = !st.rootMarked;
      st.rootMarked = true;
    } else if (found == Probe::Unknown || (found == Probe::Present && !text)) {
      // The file is there but cannot be read now (no free descriptors, permissions): keep what we have and
      // try again on the next call.
      if (!st.problemReported) {
        notices.push_back("Configuration file " + path +
                          " could not be read; the configuration in memory applies");
        st.problemReported = true;
      }
    } else if (st.lastGood) {
      // Gone or broken while we hold a good one: put it back, never the defaults.
      std::string error;
      if (writeConfigFile(st, renderRuntimeConfigFile(*st.lastGood), &error)) {
        notices.push_back("Configuration file " + path +
                          (found == Probe::Missing ? " disappeared" : " could not be read as a JSON object") +
                          "; the last good configuration was written back");
        st.problemReported = false;
      } else if (!st.problemReported) {
        notices.push_back("Configuration file " + path + " could not be restored: " + error);
        st.problemReported = true;
      }
    } else if (!rootHadConfiguration() && found == Probe::Missing) {
      const std::string fresh = defaultRuntimeConfigText();
      writeConfigFile(st, fresh, nullptr);
      st.lastGood = parseRuntimeConfig(Json::parse(fresh));
      markRoot = !st.rootMarked;
      st.rootMarked = true;
      notices.push_back(
          "首次运行已写入调试管理员凭据 "
          "admin/zamek，并生成共享密钥，请在正式发布前恢复更严格的管理员口令策略。");
    } else if (!st.problemReported) {
      // This root had a configuration (or the file is there but broken): defaults would hand out the
      // built-in password and a new shared secret, so nothing is written and nothing authenticates.
      notices.push_back("Configuration file " + path +
                        " is missing or is not a JSON object and no earlier configuration is in memory; "
                        "nothing was written and sign-in stays closed until the file is repaired or the "
                        "administrator is reset");
      st.problemReported = true;
    }
    // With nothing good in memory, the answer is the struct defaults passed through
    // parseRuntimeConfig, which fills publicBaseUrl and the must-change flag.
    result = st.lastGood ? *st.lastGood : parseRuntimeConfig(Json::object());
    configCopy() = result;
  }
  if (markRoot) markRootConfigured();
  // With no log path set, notices are dropped.
  if (!logPath().empty()) {
    for (const auto& notice : notices) appendLog(notice);
  }
  return result;
}

namespace {

// Emits every field in one fixed order. Pretty gives "  \"appPort\": 3018" on its own line;
// compact gives "\"appPort\":3018". Each redact flag swaps that value for kRedacted.
void writeFields(const RuntimeConfig& c, bool pretty, bool redactSecret, bool redactPassword,
                 std::string& out) {
  bool first = true;
  auto line = [&](const char* key, const std::string& valueJson) {
    if (!first) out += pretty ? ",\n" : ",";
    first = false;
    if (pretty) out += "  ";
    out += '"';
    out += key;
    out += pretty ? "\": " : "\":";
    out += valueJson;
  };
  auto str = [](const std::string& v) { return core::jsonQuote(v); };
  auto num = [](std::uint32_t v) { return std::to_string(v); };
  auto flag = [](bool v) { return std::string(v ? "true" : "false"); };
  line("appPort", num(c.appPort));
  line("collectorListenHost", str(c.collectorListenHost));
  line("collectorListenPort", num(c.collectorListenPort));
  line("sqlitePath", str(c.sqlitePath));
  line("sharedSecret", str(redactSecret ? kRedacted : c.sharedSecret));
  line("publicBaseUrl", str(c.publicBaseUrl));
  line("telemetryEndpoint", str(c.telemetryEndpoint));
  line("telemetryRegion", str(c.telemetryRegion));
  line("telemetryEnabled", flag(c.telemetryEnabled));
  line("templateVersion", str(c.templateVersion));
  line("collectorRulesVersion", str(c.collectorRulesVersion));
  // The value is embedded raw, so text that is not valid JSON is replaced by the default's text to
  // keep the output valid.
  line("collectorCapabilities", core::isJsonText(c.collectorCapabilities)
                                    ? c.collectorCapabilities
                                    : RuntimeConfig{}.collectorCapabilities);
  line("collectorChannel", str(c.collectorChannel));
  line("backupEnabled", flag(c.backupEnabled));
  line("backupIntervalHours", num(c.backupIntervalHours));
  line("backupRetentionCount", num(c.backupRetentionCount));
  line("snapshotLayerRetentionDays", num(c.snapshotLayerRetentionDays));
  line("reportBodyRetentionDays", num(c.reportBodyRetentionDays));
  line("adminUsername", str(c.adminUsername));
  line("adminPassword", str(redactPassword ? kRedacted : c.adminPassword));
  line("adminPasswordMustChange", flag(c.adminPasswordMustChange));
}

}  // namespace

// Keeps both secrets, since this is the on-disk form that loadRuntimeConfig reads back.
std::string renderRuntimeConfigFile(const RuntimeConfig& config) {
  std::string out = "{\n";
  writeFields(config, true, false, false, out);
  out += "\n}\n";
  return out;
}

// Redacts the admin password but keeps the shared secret.
std::string renderRuntimeConfigData(const RuntimeConfig& config) {
  std::string out = "{";
  writeFields(config, false, false, true, out);
  out += "}";
  return out;
}

std::string renderRuntimeConfigJson(const RuntimeConfig& config) {
  return "{\"success\":true,\"data\":" + renderRuntimeConfigData(config) + "}";
}

// Redacts both the shared secret and the admin password.
std::string renderRuntimeConfigRedacted(const RuntimeConfig& config) {
  std::string out = "{";
  writeFields(config, false, true, true, out);
  out += "}";
  return out;
}

// If the write fails, false is returned and nothing in memory changes. On success, lastGood and
// the global copy take the new configuration.
bool saveRuntimeConfig(const RuntimeConfig& config, std::string* error) {
  bool markRoot = false;
  {
    std::lock_guard lock(configMutex());
    ConfigState& st = state();
    const std::string path = rootFile(kConfigFileName);
    if (st.path != path) st = freshState(path);
    if (!writeConfigFile(st, renderRuntimeConfigFile(config), error)) return false;
    st.lastGood = config;
    st.problemReported = false;
    markRoot = !st.rootMarked;
    st.rootMarked = true;
    configCopy() = config;
  }
  if (markRoot) markRootConfigured();
  return true;
}

// Answers the copy from the last load or save without touching the file.
RuntimeConfig currentRuntimeConfig() {
  std::lock_guard lock(configMutex());
  return configCopy();
}

}  // namespace core
