// Turns a collector upload into what the server stores and compares: the envelope record with the payload
// summary, the catalogue of field rows, the comparison rows, the device key, and the component and display
// entries of the payload. Pure: no database, no clock except the default collection time. Thread-safe.
//
// Payloads come from two generations of collectors ("cpuInfo" beside "hardware.cpus", ...); every section
// falls back as the collector writes it, malformed or missing sections read as empty, and every value is
// trimmed (an empty text counts as absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace collection {

// Key order of the payload is kept so that re-rendered entries read as the collector sent them.
using Json = nlohmann::ordered_json;

constexpr std::int64_t kLayerSchemaVersion = 2026050501;
constexpr std::string_view kNotCollected = "未采集到";
constexpr std::string_view kNotApplicable = "设备无此字段";
constexpr std::string_view kMissingDeviceInfo = "离线 JSON 缺少可识别的设备信息";

struct PayloadSummary {
  std::optional<std::string> hostName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::string deviceType;  // "显示器", "笔记本电脑" or "台式电脑"
  std::optional<std::string> operatingSystem;
  std::optional<std::string> cpu;
  std::optional<std::string> memory;
  std::optional<std::string> disk;
  std::optional<std::string> network;

  // At least one of host name, serial number, vendor and model.
  bool identifiesDevice() const { return hostName || serialNumber || vendor || model; }
};

// Defaults the envelope falls back to (from the runtime configuration).
struct EnvelopeDefaults {
  std::string rulesVersion;
  std::string capabilitiesJson = "[]";
  std::string collectedAt;  // empty: the current UTC time "%Y-%m-%dT%H:%M:%SZ"
};

struct CollectorReportRecord {  // NOLINT(bugprone-exception-escape): the JSON library's moves do not throw
  std::string payloadText;      // the payload text as received (trimmed); "{}" when empty
  // The text a device without identifiers is keyed by: the payload re-serialised compactly for the envelope
  // shape (as device keys were always derived), else the payload text.
  std::string keyText;
  Json payload;  // the parsed payload; an empty object when it is not a JSON object
  std::optional<std::string> collectorVersion;
  std::optional<std::string> runtimeVersion;
  std::string rulesVersion;
  std::string capabilitiesJson;
  std::optional<std::string> failureReasonCode;
  std::optional<std::string> releaseToken;
  std::string collectedAt;
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  std::optional<std::int64_t> personId;
  std::optional<std::string> manualPersonName;
  PayloadSummary summary;
};

// Reads an upload body in either shape (envelope with "payload", or the bare payload). Envelope fields come
// from the body, then the payload, then `defaults`. A body that is not a JSON object is read as "{}".
CollectorReportRecord parseCollectorReport(std::string_view body, const EnvelopeDefaults& defaults);

// The summary of a payload (also used on stored raw payloads).
PayloadSummary summarizePayload(const Json& payload);

// --- value rules, exposed for their tests -----------------------------------------------------------------

std::string deviceTypeOf(const Json& payload);
std::optional<std::string> operatingSystemOf(const Json& payload);
std::string formatMemoryBytes(std::int64_t bytes);  // 17179869184 → "16.0 GB"
std::string formatDiskBytes(std::int64_t bytes);    // 512110190592 → "512 GB", 1.5e12 → "1.5 TB"
std::string formatFrequencyMhz(std::int64_t mhz);   // 2400 → "2.40 GHz"
std::string formatBatteryCapacity(std::int64_t mWh, bool relative);  // 56000 → "56.0 Wh"
std::string formatPercentage(double value);                          // 87.5 → "87.5%"
std::string formatInstallTime(std::string_view text);  // "2024-03-01T08:00:00Z" → "2024-03-01 08:00:00"

// --- field rows
// ---------------------------------------------------------------------------------------------

struct FieldRow {
  std::string group;
  std::string name;    // indexed groups: prefix + item number + " " + name ("内存1 容量")
  std::string value;   // the value, or the placeholder "未采集到" / "设备无此字段"
  std::string status;  // "collected", "not-collected" or "unsupported"
};

// The whole catalogue in order for one report: rows marked only-if-present are left out when missing, every
// other row carries its value or placeholder and status. The "采集" rows come from the envelope.
std::vector<FieldRow> buildFieldRows(const CollectorReportRecord& report);

struct ComparisonRow {
  std::string group;
  std::string name;
  std::string value;
};

// The catalogue again as plain triples for the configuration diff: basic rows only when present, every other
// missing value "未采集到", no "采集" group.
std::vector<ComparisonRow> buildComparisonRows(const Json& payload);
std::vector<ComparisonRow> buildComparisonRows(std::string_view payloadText);

// The payload's "deviceKey" as given, else `derivedDeviceKey`.
std::string deviceKeyOf(const Json& payload, std::string_view payloadText, const PayloadSummary& summary);
// "zazidarore-" + 16 hex characters: a hash of the identity parts (machine GUID, serial numbers, MAC
// addresses, host name), or of the whole payload text when there are none. Whatever key the payload names.
std::string derivedDeviceKey(const Json& payload, std::string_view payloadText,
                             const PayloadSummary& summary);

// --- components and displays -----------------------------------------------------------------------------

struct ComponentEntry {
  std::string type;  // "mainboard", "cpu", "memory_module", "disk", "network_adapter", "gpu", "monitor"
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serialNumber;
  std::optional<std::int64_t> capacityBytes;
  std::optional<std::string> speedText;
  std::optional<std::string> interfaceType;
  std::optional<std::string> physicalType;
  std::string metadataJson;  // the entry as sent
  bool filtered = false;
  std::optional<std::string> filterReason;
};

// One entry per reported component in the order mainboard, CPUs, memory modules, disks, network adapters,
// GPUs, displays; entries with none of vendor, model, serial, capacity and speed are left out. Then the
// filtered virtual devices of "filters".
std::vector<ComponentEntry> componentsOf(const Json& payload);

struct DisplayEntry {
  std::size_t index = 0;  // position in the display list, from 0
  std::optional<std::string> brand;
  std::optional<std::string> model;
  std::optional<std::string> serialNumber;
  std::optional<std::int64_t> manufactureWeek;
  std::optional<std::int64_t> manufactureYear;
  bool internal = false;  // "isInternal" reads as the text "true"
  std::string entryJson;  // the entry as sent
};

// Every display of the list, including those without brand, model and serial (the writer skips them).
std::vector<DisplayEntry> displaysOf(const Json& payload);

}  // namespace collection
