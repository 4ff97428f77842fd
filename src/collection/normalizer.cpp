/*
 * Turns a collector's report into structured records: envelope fields with a payload summary,
 * labelled field rows, comparison rows, a device key, component entries and display entries.
 * Sections resolves each payload section and list once, choosing between the key layouts
 * collectors send. Every reader goes through tolerant helpers that treat wrong types and blank
 * text as absent. catalogueOf lays out all labelled rows in a fixed group order, and
 * buildFieldRows and buildComparisonRows turn those rows into two shapes with different rules for
 * missing values. parseCollectorReport settles the payload first and only then summarizes it.
 */
#include "collection/normalizer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "core/json.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"

namespace collection {
namespace {

using Keys = std::initializer_list<const char*>;

// Function-local statics give a Json that lives for the whole program, so sectionOf and arrayOf
// can return a reference in every case and callers such as Sections may keep it.
const Json& emptyObject() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

const Json& emptyArray() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

// Stored and hashed texts must never throw on odd bytes, so invalid UTF-8 is replaced.
std::string compactDump(const Json& value) {
  // An indent of -1 writes the value on one line with no added spaces, and the false keeps
  // non-ASCII text as raw UTF-8 instead of escape sequences.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returns a pointer into the object, or null when the value is not a JSON object or lacks the key;
// a member holding JSON null still counts as present here.
const Json* memberOf(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool hasMember(const Json& object, const char* key) {
  return memberOf(object, key) != nullptr;
}

// A section that is missing or not an object reads as an empty object.
const Json& sectionOf(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  return value && value->is_object() ? *value : emptyObject();
}

const Json& arrayOf(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  return value && value->is_array() ? *value : emptyArray();
}

// The fallback is used only when the first list is empty, so when both keys are present the first
// list wins, and an empty first list yields to the fallback; the two are never merged.
const Json& listOf(const Json& first, const Json& fallback) {
  return first.empty() ? fallback : first;
}

// Strings are trimmed; unsigned, signed and float numbers and booleans are turned into text; null,
// arrays and objects give nothing. Any result that ends up empty, such as a string of only spaces,
// is treated as absent, so callers never get an engaged empty string. A float 1.5 gives "1.5".
std::optional<std::string> textOf(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = platform::trimmed(value.get_ref<const std::string&>());
  } else if (value.is_number_unsigned()) {
    text = std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    text = std::to_string(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    text = compactDump(value);
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "true" : "false";
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> textAt(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  return value ? textOf(*value) : std::nullopt;
}

// Keys are tried in the order given and the first one holding usable text wins; a key whose value
// is blank or an object is skipped rather than returned as empty.
std::optional<std::string> firstText(const Json& object, Keys keys) {
  for (const char* key : keys) {
    if (auto text = textAt(object, key)) return text;
  }
  return std::nullopt;
}

// Every argument is evaluated before the call, so all candidate lookups run even when the first
// one succeeds. The last argument is returned as it is and may be a plain string, which then
// converts to an engaged optional and serves as a fixed default, as with the filter reasons in
// componentsOf.
template <typename... Rest>
std::optional<std::string> firstOf(std::optional<std::string> first, Rest&&... rest) {
  if constexpr (sizeof...(rest) == 0) {
    return first;
  } else {
    return first ? first : firstOf(std::forward<Rest>(rest)...);
  }
}

// Accepts only ASCII digits, so signs, spaces and decimal points all fail, and so does an empty
// text.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Fails when from_chars stops early or the number does not fit in 64 bits, so
// "99999999999999999999" gives nullopt rather than a clamped value.
std::optional<std::int64_t> digitsValue(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Integers arrive as JSON integers, whole floats or digit strings, depending on the collector.
std::optional<std::int64_t> integerOf(const Json& value) {
  // Unsigned values above INT64_MAX are refused instead of wrapping to a negative number.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Only finite whole floats pass: 3.0 gives 3, while 3.5 and NaN give nothing.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || number != std::floor(number)) return std::nullopt;
    // The upper bound is exclusive because 2^63 itself does not fit in int64, while -2^63 does.
    if (number < -9223372036854775808.0 || number >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  // Digit strings are trimmed first, so " 42 " gives 42, but "-5" and "4.2" fail the digit check
  // and give nothing.
  if (value.is_string()) {
    const auto text = platform::trimmedView(value.get_ref<const std::string&>());
    if (!allDigits(text)) return std::nullopt;
    return digitsValue(text);
  }
  return std::nullopt;
}

std::optional<std::int64_t> integerAt(const Json& object, const char* key) {
  const Json* value = memberOf(object, key);
  return value ? integerOf(*value) : std::nullopt;
}

// Zero and negative values are treated as absent, which keeps a reported size of 0 from being
// shown or summed.
std::optional<std::int64_t> positiveAt(const Json& object, const char* key) {
  auto value = integerAt(object, key);
  if (value && *value > 0) return value;
  return std::nullopt;
}

std::optional<std::int64_t> firstPositive(const Json& object, Keys keys) {
  for (const char* key : keys) {
    if (auto value = positiveAt(object, key)) return value;
  }
  return std::nullopt;
}

// Absent input stays absent, so the formatter only ever sees a present value.
template <typename Format>
std::optional<std::string> formatted(std::optional<std::int64_t> value, Format format) {
  if (!value) return std::nullopt;
  return format(*value);
}

// Only A to Z are folded; all other bytes, UTF-8 sequences included, pass through unchanged, which
// is enough for the ASCII keywords matched against the result.
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Plain case-sensitive substring search, which is why callers lowercase the text first.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return text.find(part) != std::string_view::npos; });
}

// Matches a JSON true as well as the string "true" after trimming, since textOf renders booleans
// that way; "True" or 1 do not match.
bool isTrue(const Json& object, const char* key) {
  return textAt(object, key) == "true";
}

// Appends only to a present value, so a missing speed stays missing instead of becoming " MHz" on
// its own.
std::optional<std::string> withSuffix(std::optional<std::string> text, std::string_view suffix) {
  if (text) text->append(suffix);
  return text;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.append(separator);
    text += parts[i];
  }
  return text;
}

// "whole.tenth" from a count of tenths.
std::string tenthsText(std::uint64_t tenths) {
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// Every section and list of a payload, resolved once with the fallbacks of the older collectors.
struct Sections {
  const Json& host;
  const Json& systemInfo;
  const Json& osInfo;
  const Json& mainboardInfo;
  const Json& ramInfo;
  const Json& hardware;
  const Json& graphicsInfo;
  const Json& filters;
  const Json& cpus;
  const Json& memoryModules;
  const Json& disks;
  const Json& adapters;
  const Json& gpus;
  const Json& displays;
  const Json& batteries;

  // Every member is a reference into the payload or into the static empties, so the payload must
  // outlive the Sections. The lists read hardware, graphicsInfo and ramInfo, which are declared
  // and therefore initialised before them.
  explicit Sections(const Json& payload)
      : host(sectionOf(payload, "host")),
        systemInfo(sectionOf(payload, "systemInfo")),
        osInfo(sectionOf(payload, "osInfo")),
        mainboardInfo(sectionOf(payload, "mainboardInfo")),
        ramInfo(sectionOf(payload, "ramInfo")),
        hardware(sectionOf(payload, "hardware")),
        graphicsInfo(sectionOf(payload, "graphicsInfo")),
        filters(sectionOf(payload, "filters")),
        cpus(listOf(arrayOf(payload, "cpuInfo"), arrayOf(hardware, "cpus"))),
        memoryModules(listOf(arrayOf(hardware, "memoryModules"), arrayOf(ramInfo, "modules"))),
        disks(listOf(arrayOf(payload, "diskInfo"), arrayOf(hardware, "disks"))),
        adapters(listOf(arrayOf(payload, "networkInfo"), arrayOf(hardware, "networkAdapters"))),
        gpus(listOf(arrayOf(graphicsInfo, "controllers"), arrayOf(hardware, "gpus"))),
        displays(listOf(arrayOf(graphicsInfo, "displays"), arrayOf(hardware, "monitors"))),
        batteries(listOf(arrayOf(payload, "batteryInfo"), arrayOf(hardware, "batteries"))) {}
};

std::optional<std::string> mainboardSerial(const Sections& s) {
  return firstText(s.mainboardInfo, {"serial", "serialNumber"});
}

std::optional<std::string> hostModel(const Sections& s) {
  return firstText(s.host, {"version", "model"});
}

std::optional<std::string> diskSerial(const Json& disk) {
  return firstText(disk, {"serialNum", "serialNumber", "serial"});
}

std::optional<std::int64_t> diskBytes(const Json& disk) {
  return firstPositive(disk, {"sizeBytes", "total"});
}

// Only the two known words are translated into labels; any other type text is passed through
// unchanged.
std::optional<std::string> adapterTypeLabel(const Json& adapter) {
  auto type = firstText(adapter, {"type", "ifType"});
  if (type == "wired") return "有线网卡";
  if (type == "wireless") return "无线网卡";
  return type;
}

// configuredMHz is preferred over speedMHz; a value of 3200 becomes "3200 MHz".
std::optional<std::string> memorySpeed(const Json& module) {
  return withSuffix(firstText(module, {"configuredMHz", "speedMHz"}), " MHz");
}

std::optional<std::string> gpuName(const Json& gpu) {
  return firstText(gpu, {"name", "deviceString", "deviceName"});
}

std::optional<std::string> monitorBrand(const Json& display) {
  return firstText(display, {"manufacturerName", "brand", "vendor", "brandCode"});
}

// Installed bytes are preferred over the total the system reports, and either must be positive.
std::optional<std::string> installedMemory(const Sections& s) {
  return formatted(firstPositive(s.ramInfo, {"physicallyInstalledBytes", "totalBytes"}), formatMemoryBytes);
}

// Every disk counts toward the number even without a usable size, and the sizes that do exist are
// summed, saturating at INT64_MAX. Disks of 512,000,000,000 and 1,000,000,000,000 bytes sum to
// 1,512,000,000,000 and give "2 块 / 1.5 TB". With no usable size the total part is left off.
std::optional<std::string> diskSummary(const Sections& s) {
  if (s.disks.empty()) return std::nullopt;
  std::int64_t total = 0;
  for (const auto& disk : s.disks) {
    if (auto bytes = diskBytes(disk)) {
      if (__builtin_add_overflow(total, *bytes, &total)) total = INT64_MAX;
    }
  }
  std::string text = std::to_string(s.disks.size()) + " 块";
  if (total > 0) text += " / " + formatDiskBytes(total);
  return text;
}

// Looks at no more than the first three adapters, because the check runs before each one and the
// fourth ends the loop. An adapter with none of the keys uses up one of the three places without
// adding text.
std::optional<std::string> networkSummary(const Sections& s) {
  std::vector<std::string> parts;
  std::size_t seen = 0;
  for (const auto& adapter : s.adapters) {
    if (seen++ == 3) break;
    if (auto part = firstText(adapter, {"ip4", "mac", "description", "name"})) parts.push_back(*part);
  }
  if (parts.empty()) return std::nullopt;
  return joined(parts, " / ");
}

// Reading the leading digits accepts builds reported with their revision ("22631.3007").
std::optional<std::int64_t> buildNumberOf(const std::optional<std::string>& build) {
  if (!build) return std::nullopt;
  // Text that starts with a non-digit leaves an empty prefix, which from_chars rejects, so "abc"
  // gives nothing.
  const auto end = std::find_if(build->begin(), build->end(), [](char c) { return c < '0' || c > '9'; });
  return digitsValue(std::string_view(build->data(), static_cast<std::size_t>(end - build->begin())));
}

// --- the catalogue
// ------------------------------------------------------------------------------------------

constexpr std::string_view kBasicGroup = "基础信息";
constexpr std::string_view kEnvelopeGroup = "采集";

// group must view text with static storage, since rows outlive the functions that add them; every
// group here is a literal or one of the constants above.
struct CatalogueRow {
  std::string_view group;
  std::string name;
  std::optional<std::string> value;
  bool onlyIfPresent = false;
};

// Missing only-if-present rows are kept here: the field rows drop them, the comparison rows outside the basic
// group list them as not collected.
struct Catalogue {
  std::vector<CatalogueRow> rows;

  void add(std::string_view group, std::string name, std::optional<std::string> value) {
    rows.push_back({group, std::move(name), std::move(value), false});
  }
  void addIfPresent(std::string_view group, std::string name, std::optional<std::string> value) {
    rows.push_back({group, std::move(name), std::move(value), true});
  }
};

// "内存1 容量"; the CPU group leaves the prefix out when there is only one CPU.
class ItemNames {
 public:
  ItemNames(std::string prefix, std::size_t index, bool numbered)
      : prefix_(numbered ? std::move(prefix) + std::to_string(index + 1) + " " : std::string()) {}
  std::string operator()(std::string_view name) const { return prefix_ + std::string(name); }

 private:
  std::string prefix_;
};

// Every row here is only-if-present, so a device without a value simply has no row, and
// buildComparisonRows also drops the missing rows of this group.
void addBasicRows(Catalogue& c, const Sections& s, const PayloadSummary& summary) {
  const auto group = kBasicGroup;
  c.addIfPresent(group, "设备类型",
                 summary.deviceType.empty() ? std::nullopt : std::optional(summary.deviceType));
  c.addIfPresent(group, "设备名称", summary.hostName);
  c.addIfPresent(group, "品牌", summary.vendor);
  c.addIfPresent(group, "型号", summary.model);
  // The maker's internal model code, shown only when it adds something to the model.
  const auto modelCode = firstOf(textAt(s.host, "model"), textAt(s.mainboardInfo, "model"));
  // The summary model takes the host version before the host model, so the code row appears when
  // the host model differs from that version. There is no code row at all when the summary has no
  // model.
  if (summary.model && modelCode != summary.model) c.addIfPresent(group, "机型代号", modelCode);
  c.addIfPresent(group, "整机序列号", summary.serialNumber);
  c.addIfPresent(group, "主板序列号", mainboardSerial(s));
  c.addIfPresent(group, "MachineGuid",
                 firstOf(textAt(s.systemInfo, "machineGuid"), textAt(s.host, "machineGuid")));
  c.addIfPresent(group, "UUID", textAt(s.host, "uuid"));
}

void addSystemRows(Catalogue& c, const Json& payload, const Sections& s, const PayloadSummary& summary) {
  const std::string_view group = "操作系统";
  c.addIfPresent(group, "系统", summary.operatingSystem);
  c.add(group, "当前登录用户",
        firstOf(textAt(payload, "currentUser"), textAt(s.systemInfo, "currentUser"),
                textAt(s.host, "currentUser"), textAt(s.host, "userName")));
  auto installed = firstOf(textAt(payload, "installDate"), textAt(s.systemInfo, "installDate"),
                           textAt(s.osInfo, "installDate"), textAt(s.host, "installDate"));
  // formatInstallTime turns "YYYY-MM-DDThh:mm:ssZ" into "YYYY-MM-DD hh:mm:ss"; a value that
  // reduces to nothing, such as a lone "Z", is dropped so that the row reads as not collected.
  if (installed) {
    installed = formatInstallTime(*installed);
    if (installed->empty()) installed.reset();
  }
  c.add(group, "安装时间", installed);
}

void addMainboardRows(Catalogue& c, const Sections& s) {
  const std::string_view group = "主板";
  // All four rows are always added, so a board section without these keys produces not-collected
  // rows.
  c.add(group, "品牌", textAt(s.mainboardInfo, "vendor"));
  c.add(group, "型号", textAt(s.mainboardInfo, "model"));
  c.add(group, "BIOS版本", textAt(s.mainboardInfo, "version"));
  c.add(group, "序列号", mainboardSerial(s));
}

// Each CPU adds six rows whether or not it reports them; the frequency takes the first positive of
// three speed keys, and 2400 becomes "2.40 GHz".
void addCpuRows(Catalogue& c, const Sections& s) {
  const std::string_view group = "CPU";
  for (std::size_t i = 0; i < s.cpus.size(); ++i) {
    const Json& cpu = s.cpus[i];
    const ItemNames name("CPU", i, s.cpus.size() > 1);
    c.add(group, name("型号"), firstText(cpu, {"model", "name", "brand"}));
    c.add(group, name("品牌"), textAt(cpu, "vendor"));
    c.add(group, name("核心数"), firstText(cpu, {"cores", "physicalCores"}));
    c.add(group, name("线程数"), firstText(cpu, {"logicalProcessors", "logicalCores", "threads"}));
    c.add(group, name("基准频率"),
          formatted(firstPositive(cpu, {"baseSpeedMHz", "maxSpeedMHz", "speedMHz"}), formatFrequencyMhz));
    c.add(group, name("热设计功率 (TDP)"), firstText(cpu, {"tdp", "tdpW", "thermalDesignPower"}));
  }
}

void addMemoryRows(Catalogue& c, const Sections& s, const PayloadSummary& summary) {
  const std::string_view group = "内存";
  const Json& legacy = sectionOf(s.hardware, "memory");
  // When the summary has no memory value, the legacy hardware.memory section's installed bytes are
  // tried next.
  c.add(
      group, "总容量",
      firstOf(summary.memory, formatted(positiveAt(s.ramInfo, "physicallyInstalledBytes"), formatMemoryBytes),
              formatted(positiveAt(legacy, "physicallyInstalledBytes"), formatMemoryBytes),
              formatted(positiveAt(s.ramInfo, "totalBytes"), formatMemoryBytes)));
  c.add(group, "插槽数量", firstOf(textAt(s.ramInfo, "slotCount"), textAt(legacy, "slotCount")));
  c.add(group, "已用插槽", firstOf(textAt(s.ramInfo, "usedSlotCount"), textAt(legacy, "usedSlotCount")));

  // Modules get their own group, which groupApplies treats the same way as the memory group.
  const std::string_view modules = "内存条";
  for (std::size_t i = 0; i < s.memoryModules.size(); ++i) {
    const Json& module = s.memoryModules[i];
    const ItemNames name("内存", i, true);
    c.add(modules, name("品牌"), textAt(module, "manufacturer"));
    c.add(modules, name("型号"), firstText(module, {"partNumber", "model"}));
    c.add(modules, name("序列号"), textAt(module, "serialNumber"));
    c.add(modules, name("容量"), formatted(positiveAt(module, "capacityBytes"), formatMemoryBytes));
    c.add(modules, name("频率"), memorySpeed(module));
    c.add(modules, name("代数"), textAt(module, "memoryType"));
    c.add(modules, name("通道/插槽"), firstText(module, {"locator", "bank"}));
    c.add(modules, name("生产日期"), firstText(module, {"manufactureDate", "manufactured"}));
  }
}

// The capacity summary and the disk count head the group; firmware is the only per-disk row that
// is dropped when absent.
void addDiskRows(Catalogue& c, const Sections& s, const PayloadSummary& summary) {
  const std::string_view group = "硬盘";
  c.add(group, "容量汇总", summary.disk);
  c.add(group, "硬盘数量", s.disks.empty() ? std::nullopt : std::optional(std::to_string(s.disks.size())));
  for (std::size_t i = 0; i < s.disks.size(); ++i) {
    const Json& disk = s.disks[i];
    const ItemNames name("硬盘", i, true);
    c.add(group, name("品牌"), textAt(disk, "vendor"));
    c.add(group, name("类型"), firstText(disk, {"type", "mediaType"}));
    c.add(group, name("型号"), firstText(disk, {"model", "name"}));
    c.add(group, name("序列号"), diskSerial(disk));
    c.add(group, name("生产日期"), firstText(disk, {"manufactureDate", "manufactured"}));
    c.add(group, name("接口"), textAt(disk, "busType"));
    c.add(group, name("容量"), formatted(diskBytes(disk), formatDiskBytes));
    c.addIfPresent(group, name("固件"), textAt(disk, "revision"));
  }
}

void addNetworkRows(Catalogue& c, const Sections& s, const PayloadSummary& summary) {
  const std::string_view group = "网卡";
  c.add(group, "网络标识", summary.network);
  for (std::size_t i = 0; i < s.adapters.size(); ++i) {
    const Json& adapter = s.adapters[i];
    const ItemNames name("网卡", i, true);
    c.add(group, name("类型"), adapterTypeLabel(adapter));
    c.add(group, name("名称"), firstText(adapter, {"description", "name"}));
    c.addIfPresent(group, name("硬件ID"), textAt(adapter, "deviceId"));
    c.add(group, name("MAC"), textAt(adapter, "mac"));
    // The DHCP note is appended only when an address exists and the flag reads exactly true or
    // false, so an address A becomes "A（DHCP）" or "A（固定IP）".
    auto address = firstText(adapter, {"ip4", "ip6", "ips"});
    const auto dhcp = textAt(adapter, "dhcpEnabled");
    if (dhcp == "true") address = withSuffix(address, "（DHCP）");
    if (dhcp == "false") address = withSuffix(address, "（固定IP）");
    c.add(group, name("IP"), address);
    c.addIfPresent(group, name("状态"), textAt(adapter, "operationalStatus"));
  }
}

void addGpuRows(Catalogue& c, const Sections& s) {
  const std::string_view group = "显卡";
  for (std::size_t i = 0; i < s.gpus.size(); ++i) {
    const Json& gpu = s.gpus[i];
    const ItemNames name("显卡", i, true);
    const auto model = gpuName(gpu);
    c.add(group, name("类型"), textAt(gpu, "type"));
    c.add(group, name("型号"), model);
    c.add(group, name("品牌"), textAt(gpu, "vendor"));
    auto memory = formatted(positiveAt(gpu, "memoryBytes"), formatMemoryBytes);
    // Integrated adapters report no memory of their own.
    if (!memory && model && containsAny(lowerAscii(*model), {"intel", "uhd", "iris", "graphics"})) {
      memory = "共享内存";
    }
    c.add(group, name("显存容量"), memory);
  }
}

void addDisplayRows(Catalogue& c, const Sections& s) {
  const std::string_view group = "显示器";
  for (std::size_t i = 0; i < s.displays.size(); ++i) {
    const Json& display = s.displays[i];
    const ItemNames name("显示器", i, true);
    // An absent or non-true isInternal counts as external, so this row always has a value.
    c.add(group, name("类型"), isTrue(display, "isInternal") ? "内置显示器" : "外接显示器");
    c.add(group, name("品牌"), monitorBrand(display));
    c.add(group, name("型号"), firstText(display, {"hardwareId", "model"}));
    c.addIfPresent(group, name("面板型号"), textAt(display, "panelModel"));
    c.add(group, name("序列号"), textAt(display, "serialNumber"));
    c.add(group, name("尺寸"), firstText(display, {"size", "diagonalInches", "screenSize"}));
    auto made = textAt(display, "manufactured");
    const auto year = integerAt(display, "manufactureYear");
    const auto week = integerAt(display, "manufactureWeek");
    // Used only when no text date is given and both numbers parse; the week is not padded, so week
    // 7 becomes "-W7".
    if (!made && year && week) made = std::to_string(*year) + "-W" + std::to_string(*week);
    c.add(group, name("生产日期"), made);
    c.add(group, name("接口"), firstText(display, {"interface", "connectionType"}));
    c.addIfPresent(group, name("硬件实例"), textAt(display, "registryId"));
    c.addIfPresent(group, name("EDID Hash"), textAt(display, "edidHash"));
  }
}

void addBatteryRows(Catalogue& c, const Sections& s) {
  const std::string_view group = "电池";
  for (std::size_t i = 0; i < s.batteries.size(); ++i) {
    const Json& battery = s.batteries[i];
    const ItemNames name("电池", i, true);
    const bool relative = isTrue(battery, "capacityRelative");
    const auto design = positiveAt(battery, "designCapacity");
    const auto full = positiveAt(battery, "fullChargedCapacity");
    // When capacityRelative is true the numbers are shown bare; otherwise they are mWh shown as
    // watt-hours, and 45630 gives "45.6 Wh".
    const auto capacity = [relative](std::int64_t mWh) { return formatBatteryCapacity(mWh, relative); };
    c.add(group, name("型号"), textAt(battery, "model"));
    c.add(group, name("品牌"), textAt(battery, "manufacturer"));
    c.add(group, name("序列号"), firstText(battery, {"serialNumber", "uniqueId"}));
    c.add(group, name("设计容量"), formatted(design, capacity));
    c.add(group, name("当前可充电容量"), formatted(full, capacity));
    std::optional<std::string> health;
    std::optional<std::string> wear;
    // Health is the full charge over the design capacity, clamped to 0 to 100. Design 50000 and
    // full 42000 give "84.0%" health and "16.0%" wear, and a full charge above the design reads
    // 100.0% with 0.0% wear. Without two positive values both rows are left out.
    if (design && full) {
      const double percent =
          std::clamp(static_cast<double>(*full) / static_cast<double>(*design) * 100.0, 0.0, 100.0);
      health = formatPercentage(percent);
      wear = formatPercentage(std::max(0.0, 100.0 - percent));
    }
    c.addIfPresent(group, name("健康度百分比"), health);
    c.addIfPresent(group, name("健康度损耗"), wear);
    c.addIfPresent(group, name("循环次数"), textAt(battery, "cycleCount"));
  }
}

// Strings from the record are trimmed and blank ones dropped, while optional fields pass through
// as they are. Every row is only-if-present, so this group never shows placeholders.
void addEnvelopeRows(Catalogue& c, const CollectorReportRecord& report) {
  const auto group = kEnvelopeGroup;
  const auto nonEmpty = [](const std::string& text) {
    auto value = platform::trimmed(text);
    return value.empty() ? std::nullopt : std::optional(std::move(value));
  };
  c.addIfPresent(group, "采集器版本", report.collectorVersion);
  c.addIfPresent(group, "采集内核版本", report.runtimeVersion);
  c.addIfPresent(group, "规则版本", nonEmpty(report.rulesVersion));
  c.addIfPresent(group, "能力声明", nonEmpty(report.capabilitiesJson));
  c.addIfPresent(group, "失败原因码", report.failureReasonCode);
  c.addIfPresent(group, "采集时间", nonEmpty(report.collectedAt));
}

// Groups are added in a fixed order and each group's rows are contiguous, which buildFieldRows
// relies on to evaluate groupApplies once per group. The reserve is only a capacity hint; more
// rows simply grow the vector.
Catalogue catalogueOf(const Json& payload, const PayloadSummary& summary) {
  const Sections s(payload);
  Catalogue c;
  c.rows.reserve(128);
  addBasicRows(c, s, summary);
  addSystemRows(c, payload, s, summary);
  addMainboardRows(c, s);
  addCpuRows(c, s);
  addMemoryRows(c, s, summary);
  addDiskRows(c, s, summary);
  addNetworkRows(c, s, summary);
  addGpuRows(c, s);
  addDisplayRows(c, s);
  addBatteryRows(c, s);
  return c;
}

// Whether the device has a group's section at all: missing values then read "not collected" rather than
// "the device has no such field".
bool groupApplies(const Json& payload, std::string_view group) {
  const Json& hardware = sectionOf(payload, "hardware");
  const Json& graphics = sectionOf(payload, "graphicsInfo");
  const Json& ram = sectionOf(payload, "ramInfo");
  const auto isSection = [](const Json* value) { return value && value->is_object(); };
  // A list group counts as reported when either of its keys is there, even with an empty list.
  const auto listGroup = [](const Json& first, const char* firstKey, const Json& fallback,
                            const char* fallbackKey) {
    // hasMember is true for any value under the key, so even "cpuInfo": null marks the group as
    // reported.
    return hasMember(first, firstKey) || hasMember(fallback, fallbackKey) ||
           !arrayOf(first, firstKey).empty() || !arrayOf(fallback, fallbackKey).empty();
  };
  if (group == "操作系统") {
    return isSection(memberOf(payload, "osInfo")) || isSection(memberOf(payload, "systemInfo"));
  }
  if (group == "主板") return isSection(memberOf(payload, "mainboardInfo"));
  if (group == "CPU") return listGroup(payload, "cpuInfo", hardware, "cpus");
  if (group == "内存" || group == "内存条") {
    return isSection(memberOf(payload, "ramInfo")) || isSection(memberOf(hardware, "memory")) ||
           listGroup(hardware, "memoryModules", ram, "modules");
  }
  if (group == "硬盘") return listGroup(payload, "diskInfo", hardware, "disks");
  if (group == "网卡") return listGroup(payload, "networkInfo", hardware, "networkAdapters");
  if (group == "显卡") return listGroup(graphics, "controllers", hardware, "gpus");
  if (group == "显示器") return listGroup(graphics, "displays", hardware, "monitors");
  if (group == "电池") return listGroup(payload, "batteryInfo", hardware, "batteries");
  // Any other group, including the basic and collection groups, always applies.
  return true;
}

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// From the opening quote at `at` to just past the closing one; npos when the text ends first.
std::size_t skipString(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // A backslash skips the next character, so an escaped quote does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// From the first character of a value to just past it; npos when the text ends first.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    // Scalars are not validated: they run to the next whitespace, comma or closing bracket, which
    // is enough to find where the member ends.
    std::size_t i = at;
    while (i < text.size() && !jsonSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
  }
  // One depth counter serves both bracket kinds, and strings are jumped over whole so that
  // brackets inside them are ignored: {"a":[1,"}"]} ends after its last brace.
  int depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The text of the top-level member `key` of a JSON object text, as written (the last one when the key
// repeats, as the parser keeps it); nullopt when there is none or the text is not an object.
std::optional<std::string_view> memberText(std::string_view object, std::string_view key) {
  std::size_t i = object.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const auto skipSpace = [&] {
    while (i < object.size() && jsonSpace(object[i])) ++i;
  };
  skipSpace();
  if (i >= object.size() || object[i] != '{') return std::nullopt;
  ++i;
  std::optional<std::string_view> found;
  // Each pass reads one key and skips its value. The loop ends normally at the first token that is
  // not a quote, usually the closing brace, and returns the last match. A broken key, a missing
  // colon or an unterminated value gives nullopt even when an earlier member matched.
  while (true) {
    skipSpace();
    if (i >= object.size() || object[i] != '"') return found;
    const std::size_t keyEnd = skipString(object, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    const std::string_view quoted = object.substr(i, keyEnd - i);
    // A key written with escapes is decoded before it is compared.
    const bool matches = quoted.find('\\') == std::string_view::npos
                             ? quoted.substr(1, quoted.size() - 2) == key
                             : Json::parse(quoted, nullptr, false) == Json(std::string(key));
    i = keyEnd;
    skipSpace();
    if (i >= object.size() || object[i] != ':') return std::nullopt;
    ++i;
    skipSpace();
    const std::size_t valueEnd = skipValue(object, i);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    if (matches) found = object.substr(i, valueEnd - i);
    i = valueEnd;
    skipSpace();
    if (i < object.size() && object[i] == ',') ++i;
  }
}

// The text is checked with core::jsonDepthWithin before parsing. Text that fails that check, fails
// to parse or parses to something other than an object gives an empty object, so callers never see
// a discarded or non-object value.
Json parseObject(std::string_view text) {
  if (!core::jsonDepthWithin(text)) return Json::object();
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

// Identifiers of zero or less count as missing, so a 0 sent in the body falls through to the
// payload's value.
std::optional<std::int64_t> idOf(const Json& object, const char* key) {
  auto value = integerAt(object, key);
  if (value && *value > 0) return value;
  return std::nullopt;
}

// The type selects which fields are read, and an unknown type gets only its type and metadata. The
// whole entry is kept as compact JSON in metadataJson whatever the type.
ComponentEntry componentOf(std::string type, const Json& entry) {
  ComponentEntry c;
  if (type == "cpu") {
    c.vendor = textAt(entry, "vendor");
    c.model = firstText(entry, {"model", "name", "brand"});
    c.speedText = withSuffix(textAt(entry, "maxSpeedMHz"), " MHz");
  } else if (type == "memory_module") {
    c.vendor = textAt(entry, "manufacturer");
    c.model = firstText(entry, {"partNumber", "model"});
    c.serialNumber = textAt(entry, "serialNumber");
    c.capacityBytes = positiveAt(entry, "capacityBytes");
    c.speedText = memorySpeed(entry);
    c.physicalType = textAt(entry, "memoryType");
  } else if (type == "disk") {
    c.vendor = textAt(entry, "vendor");
    c.model = firstText(entry, {"model", "name"});
    c.serialNumber = diskSerial(entry);
    c.capacityBytes = diskBytes(entry);
    c.interfaceType = textAt(entry, "busType");
    c.physicalType = firstText(entry, {"type", "mediaType"});
  } else if (type == "network_adapter") {
    c.vendor = textAt(entry, "vendor");
    c.model = firstText(entry, {"description", "name"});
    c.serialNumber = textAt(entry, "mac");
    c.interfaceType = adapterTypeLabel(entry);
  } else if (type == "gpu") {
    c.vendor = textAt(entry, "vendor");
    c.model = gpuName(entry);
    c.capacityBytes = positiveAt(entry, "memoryBytes");
  } else if (type == "monitor") {
    c.vendor = monitorBrand(entry);
    c.model = firstText(entry, {"model", "hardwareId"});
    c.serialNumber = textAt(entry, "serialNumber");
    c.interfaceType = firstText(entry, {"interface", "connectionType"});
  }
  c.type = std::move(type);
  c.metadataJson = compactDump(entry);
  return c;
}

// Interface and physical type alone do not count, so an adapter reporting only a type label is not
// kept by componentsOf.
bool describesSomething(const ComponentEntry& c) {
  return c.vendor || c.model || c.serialNumber || c.capacityBytes || c.speedText;
}

}  // namespace

// --- envelope and summary
// -----------------------------------------------------------------------------------

CollectorReportRecord parseCollectorReport(std::string_view body, const EnvelopeDefaults& defaults) {
  // A body counts as enveloped when it has a payload member that is neither null nor a blank
  // string; otherwise the whole body is the payload. A body that is not a JSON object parses to an
  // empty object here and so is always bare.
  CollectorReportRecord report;
  Json parsedBody = parseObject(body);
  // payloadMember points into parsedBody; moving the payload out later leaves the rest of
  // parsedBody readable for the envelope fields.
  Json* payloadMember = parsedBody.contains("payload") ? &parsedBody["payload"] : nullptr;
  const bool enveloped = payloadMember && !payloadMember->is_null() &&
                         !(payloadMember->is_string() &&
                           platform::trimmedView(payloadMember->get_ref<const std::string&>()).empty());

  if (enveloped) {
    // The member's own text: numbers, escapes and key order as the collector wrote them.
    const auto received = [&] {
      const auto text = memberText(body, "payload");
      return text ? std::string(*text) : compactDump(*payloadMember);
    };
    // An object payload keeps two texts: payloadText is the member as written in the body, and
    // keyText is its compact re-serialisation. A string payload is itself JSON text and is parsed.
    // Any other kind, such as an array, keeps its text but parses to an empty object.
    if (payloadMember->is_object()) {
      report.payloadText = received();
      report.keyText = compactDump(*payloadMember);
      report.payload = std::move(*payloadMember);
    } else {
      report.payloadText = payloadMember->is_string()
                               ? platform::trimmed(payloadMember->get_ref<const std::string&>())
                               : received();
      report.payload = parseObject(report.payloadText);
    }
  } else {
    // The bare body is kept as sent; one that is not an object has nothing to keep.
    report.payloadText = parsedBody.empty() ? "{}" : platform::trimmed(body);
    report.payload = std::move(parsedBody);
  }
  // Both texts end up non-empty, and keyText falls back to payloadText whenever the enveloped
  // object branch did not set it.
  if (report.payloadText.empty()) report.payloadText = "{}";
  if (report.keyText.empty()) report.keyText = report.payloadText;

  // In the bare shape the body is the payload (and was moved into it).
  const Json& payload = report.payload;
  const Json& envelope =
      enveloped ? parsedBody : payload;  // NOLINT(bugprone-use-after-move): moved only when bare
  // Each field is read from the envelope first and the payload second; in the bare shape both
  // references name the payload, so the second lookup just repeats the first.
  const auto text = [&](const char* key) { return firstOf(textAt(envelope, key), textAt(payload, key)); };
  const auto id = [&](const char* key) {
    auto value = idOf(envelope, key);
    return value ? value : idOf(payload, key);
  };

  report.collectorVersion = text("collectorVersion");
  report.runtimeVersion = text("runtimeVersion");
  // Missing versions and times fall back to the defaults, and a time that is still empty becomes
  // the current UTC time.
  report.rulesVersion = text("rulesVersion").value_or(defaults.rulesVersion);
  report.failureReasonCode = text("failureReasonCode");
  report.releaseToken = text("releaseToken");
  report.collectedAt = text("collectedAt").value_or(defaults.collectedAt);
  if (report.collectedAt.empty()) report.collectedAt = platform::utcNowIso();
  report.organizationId = id("organizationId");
  report.departmentId = id("departmentId");
  report.personId = id("personId");
  report.manualPersonName = text("manualPersonName");

  // The body's member wins even when it is unusable, so a broken value never picks up the payload's.
  const Json* capabilities = enveloped ? memberOf(envelope, "capabilities") : nullptr;
  if (!capabilities) capabilities = memberOf(payload, "capabilities");
  report.capabilitiesJson = defaults.capabilitiesJson;
  // Only array text is accepted: a dump that does not start with [ and end with ] leaves the
  // default in place, while [] itself passes.
  if (capabilities) {
    const std::string raw = platform::trimmed(compactDump(*capabilities));
    if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']') report.capabilitiesJson = raw;
  }

  // The summary is computed from the final payload, after the envelope has been resolved.
  report.summary = summarizePayload(payload);
  return report;
}

PayloadSummary summarizePayload(const Json& payload) {
  const Sections s(payload);
  PayloadSummary summary;
  // Each field takes the first source that has usable text; the host name prefers
  // systemInfo.hostname, then a top-level hostname, then host.computerName. The CPU text comes
  // from the first listed CPU only.
  summary.hostName =
      firstOf(textAt(s.systemInfo, "hostname"), textAt(payload, "hostname"), textAt(s.host, "computerName"));
  summary.serialNumber =
      firstOf(textAt(s.host, "serialNumber"), textAt(s.systemInfo, "serialNumber"), mainboardSerial(s));
  summary.vendor = firstOf(textAt(s.host, "vendor"), textAt(s.mainboardInfo, "vendor"));
  summary.model = firstOf(hostModel(s), textAt(s.mainboardInfo, "model"));
  summary.deviceType = deviceTypeOf(payload);
  summary.operatingSystem = operatingSystemOf(payload);
  summary.cpu = s.cpus.empty() ? std::nullopt : firstText(s.cpus[0], {"model", "name", "brand"});
  summary.memory = installedMemory(s);
  summary.disk = diskSummary(s);
  summary.network = networkSummary(s);
  return summary;
}

// --- value rules
// --------------------------------------------------------------------------------------------

std::string deviceTypeOf(const Json& payload) {
  const Sections s(payload);
  // Keywords are tested in order on the lowercased host type: monitor words beat laptop words,
  // which beat desktop words, so "Portable" gives the laptop label. Without a match, the model
  // name is searched for laptop words, and anything left is a desktop.
  const std::string type = lowerAscii(firstText(s.host, {"deviceType", "chassisType"}).value_or(""));
  if (containsAny(type, {"monitor", "display"})) return "显示器";
  if (containsAny(type, {"laptop", "notebook", "portable", "mobile"})) return "笔记本电脑";
  if (containsAny(type, {"desktop", "tower", "all-in-one", "all_in_one"})) return "台式电脑";
  const std::string model = lowerAscii(hostModel(s).value_or(""));
  if (containsAny(model,
                  {"book", "pad", "notebook", "laptop", "xiaoxin", "zhaoyang", "thinkpad", "macbook"})) {
    return "笔记本电脑";
  }
  return "台式电脑";
}

std::optional<std::string> operatingSystemOf(const Json& payload) {
  const Sections s(payload);
  auto name = firstOf(textAt(s.osInfo, "name"), textAt(payload, "osName"));
  if (!name) return std::nullopt;
  const auto build = buildNumberOf(firstText(s.osInfo, {"build", "buildNumber"}));
  // A build of 22000 or more marks Windows 11: name "Microsoft Windows 10 Pro" with build
  // "22631.3007" and architecture "x64" becomes "Microsoft Windows 11 Pro 64-bit".
  const bool eleven = build && *build >= 22000;
  // Windows 11 still reports itself as "Windows 10" in its product name.
  if (eleven) {
    if (const auto at = name->find("Windows 10"); at != std::string::npos)
      name->replace(at, 10, "Windows 11");
  }
  // This edition replaces the whole name with a fixed label, dropping whatever name the collector
  // sent; the architecture is still appended after it.
  if (textAt(s.osInfo, "edition") == "CoreCountrySpecific") {
    name = eleven ? "Windows 11 家庭版 中文版" : "Windows 10 家庭版 中文版";
  }
  auto label = firstText(s.osInfo, {"architecture", "bitness"});
  // Architecture text that matches none of these is appended as it is.
  if (label == "x64" || label == "amd64") label = "64-bit";
  if (label == "x86") label = "32-bit";
  if (label == "arm64") label = "ARM64";
  if (label) *name += " " + *label;
  return name;
}

std::string formatMemoryBytes(std::int64_t bytes) {
  // Binary gigabytes with one decimal below 100 GiB: 16,000,000,000 bytes times ten plus half a
  // GiB, divided by a GiB, is 149 tenths, so "14.9 GB". From 100 GiB up only whole numbers are
  // shown, and zero or negative input gives "0.0 GB".
  if (bytes <= 0) return "0.0 GB";
  constexpr std::uint64_t kGiB = 1ULL << 30;
  const auto value = static_cast<std::uint64_t>(bytes);
  // Rounded half up in exact integer arithmetic; 128 bits keep the tenths of huge values from overflowing.
  if (value >= 100 * kGiB) return std::to_string((value + kGiB / 2) / kGiB) + " GB";
  const auto tenths =
      static_cast<std::uint64_t>((static_cast<unsigned __int128>(value) * 10 + kGiB / 2) / kGiB);
  return tenthsText(tenths) + " GB";
}

std::string formatDiskBytes(std::int64_t bytes) {
  // Decimal units: below 1,000,000,000,000 bytes whole GB are shown, so 512,110,190,592 gives "512
  // GB". From there on it is tenths of a TB with a zero tenth dropped, so 2,000,398,934,016 gives
  // "2 TB" and 1,500,000,000,000 gives "1.5 TB".
  if (bytes <= 0) return "0 GB";
  constexpr std::uint64_t kGB = 1000ULL * 1000 * 1000;
  constexpr std::uint64_t kTenthTB = 100ULL * kGB;
  const auto value = static_cast<std::uint64_t>(bytes);
  if (value < 1000 * kGB) return std::to_string((value + kGB / 2) / kGB) + " GB";
  const std::uint64_t tenths = (value + kTenthTB / 2) / kTenthTB;
  if (tenths % 10 == 0) return std::to_string(tenths / 10) + " TB";
  return tenthsText(tenths) + " TB";
}

std::string formatFrequencyMhz(std::int64_t mhz) {
  // Rounds to hundredths of a GHz and pads the fraction to two digits: 2400 gives "2.40 GHz", 1005
  // gives "1.01 GHz", and negatives count as 0 and give "0.00 GHz".
  const auto hundredths = (static_cast<std::uint64_t>(std::max<std::int64_t>(mhz, 0)) + 5) / 10;
  const auto fraction = hundredths % 100;
  return std::to_string(hundredths / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction) + " GHz";
}

std::string formatBatteryCapacity(std::int64_t mWh, bool relative) {
  // Relative capacities are unitless and printed as given; otherwise mWh are rounded to tenths of
  // a Wh, so 45630 becomes 456 tenths, "45.6 Wh".
  if (relative) return std::to_string(mWh);
  return tenthsText((static_cast<std::uint64_t>(std::max<std::int64_t>(mWh, 0)) + 50) / 100) + " Wh";
}

std::string formatPercentage(double value) {
  // Non-finite input prints as 0.0%. The value is rounded to one decimal, half away from zero, so
  // 87.25 gives "87.3%". A tiny negative that rounds to -0.0 compares equal to 0.0 and prints
  // "0.0%" rather than "-0.0%".
  if (!std::isfinite(value)) value = 0.0;
  const double rounded = std::round(value * 10.0) / 10.0;
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%.1f%%", rounded == 0.0 ? 0.0 : rounded);
  return buffer;
}

std::string formatInstallTime(std::string_view text) {
  // Only one trailing Z is removed and only the first T becomes a space; any other text passes
  // through trimmed.
  std::string time = platform::trimmed(text);
  if (time.ends_with('Z')) time.pop_back();
  if (const auto t = time.find('T'); t != std::string::npos) time[t] = ' ';
  return time;
}

// --- field rows
// ---------------------------------------------------------------------------------------------

std::vector<FieldRow> buildFieldRows(const CollectorReportRecord& report) {
  Catalogue catalogue = catalogueOf(report.payload, report.summary);
  // Envelope rows are appended after the catalogue, so the collection group comes last.
  addEnvelopeRows(catalogue, report);
  std::vector<FieldRow> rows;
  rows.reserve(catalogue.rows.size());
  // groupApplies is re-evaluated only when the group changes, which is correct because each
  // group's rows are contiguous.
  std::string_view lastGroup;
  bool applies = true;
  for (auto& row : catalogue.rows) {
    if (row.value) {
      rows.push_back({std::string(row.group), std::move(row.name), std::move(*row.value), "collected"});
      continue;
    }
    // Missing only-if-present rows are dropped. Other missing rows read not collected when the
    // device reported the group's section; otherwise they read not applicable, with the
    // unsupported status.
    if (row.onlyIfPresent) continue;
    if (row.group != lastGroup) {
      lastGroup = row.group;
      applies = groupApplies(report.payload, row.group);
    }
    rows.push_back({std::string(row.group), std::move(row.name),
                    std::string(applies ? kNotCollected : kNotApplicable),
                    applies ? "not-collected" : "unsupported"});
  }
  return rows;
}

std::vector<ComparisonRow> buildComparisonRows(const Json& payload) {
  // A non-object payload is treated as empty, and the summary is recomputed from the payload
  // rather than taken from a report, so the rows depend on the payload alone. No collection rows
  // are added.
  const Json& object = payload.is_object() ? payload : emptyObject();
  Catalogue catalogue = catalogueOf(object, summarizePayload(object));
  std::vector<ComparisonRow> rows;
  rows.reserve(catalogue.rows.size());
  for (auto& row : catalogue.rows) {
    // Missing basic rows are dropped; every other missing row, only-if-present ones included, is
    // listed with the not-collected text and with no check of groupApplies.
    if (!row.value && row.group == kBasicGroup) continue;
    rows.push_back(
        {std::string(row.group), std::move(row.name), row.value.value_or(std::string(kNotCollected))});
  }
  return rows;
}

std::vector<ComparisonRow> buildComparisonRows(std::string_view payloadText) {
  // Text that does not parse to an object yields the rows of an empty payload.
  return buildComparisonRows(parseObject(payloadText));
}

std::string deviceKeyOf(const Json& payload, std::string_view payloadText, const PayloadSummary& summary) {
  // A deviceKey member in the payload wins as given after textOf's trimming, so a numeric key is
  // used as its digits.
  if (auto given = textAt(payload, "deviceKey")) return *given;
  return derivedDeviceKey(payload, payloadText, summary);
}

std::string derivedDeviceKey(const Json& payload, std::string_view payloadText,
                             const PayloadSummary& summary) {
  const Sections s(payload);
  std::vector<std::string> parts;
  const auto add = [&parts](std::optional<std::string> part) {
    if (part) parts.push_back(std::move(*part));
  };
  // Identity parts come in a fixed order: system GUID and serial, both board serial keys, all
  // three serial keys of every disk, every adapter MAC, then the host name. Duplicates are kept,
  // and changing the sources or their order changes every derived key.
  add(textAt(s.systemInfo, "machineGuid"));
  add(textAt(s.systemInfo, "serialNumber"));
  add(textAt(s.mainboardInfo, "serial"));
  add(textAt(s.mainboardInfo, "serialNumber"));
  for (const auto& disk : s.disks) {
    for (const char* key : {"serialNum", "serialNumber", "serial"}) add(textAt(disk, key));
  }
  for (const auto& adapter : s.adapters) add(textAt(adapter, "mac"));
  if (summary.hostName) {
    auto host = platform::trimmed(*summary.hostName);
    if (!host.empty()) parts.push_back(std::move(host));
  }
  // With no part at all the raw payload text is hashed, so the key then follows every byte of the
  // payload. The result is the fixed prefix plus the first 16 hex characters of the SHA-256 of the
  // identity.
  const std::string identity = parts.empty() ? std::string(payloadText) : joined(parts, "|");
  return "zazidarore-" + platform::sha256Hex(identity).substr(0, 16);
}

// --- components and displays
// --------------------------------------------------------------------------------

std::vector<ComponentEntry> componentsOf(const Json& payload) {
  const Sections s(payload);
  std::vector<ComponentEntry> entries;
  const auto keep = [&entries](ComponentEntry entry) {
    if (describesSomething(entry)) entries.push_back(std::move(entry));
  };

  ComponentEntry board;
  board.type = "mainboard";
  // The board entry falls back to the host's vendor and model and, like every listed entry, is
  // kept only when describesSomething holds.
  board.vendor = firstOf(textAt(s.mainboardInfo, "vendor"), textAt(s.host, "vendor"));
  board.model = firstOf(textAt(s.mainboardInfo, "model"), hostModel(s));
  board.serialNumber = mainboardSerial(s);
  board.metadataJson = compactDump(s.mainboardInfo);
  keep(std::move(board));

  // Lists are walked in this order after the board, so entries come out grouped by type, with the
  // filtered virtual devices last.
  const std::pair<const char*, const Json&> lists[] = {
      {"cpu", s.cpus},   {"memory_module", s.memoryModules},
      {"disk", s.disks}, {"network_adapter", s.adapters},
      {"gpu", s.gpus},   {"monitor", s.displays},
  };
  for (const auto& [type, list] : lists) {
    for (const auto& entry : list) keep(componentOf(type, entry));
  }

  struct FilterList {
    const char* key;
    const char* type;
    const char* reason;
  };
  static constexpr FilterList kFilters[] = {
      {"virtualNetworkAdapters", "network_adapter", "虚拟网卡"},
      {"virtualGpus", "gpu", "虚拟显卡"},
      {"virtualMonitors", "monitor", "虚拟显示器"},
      {"virtualDisks", "disk", "虚拟磁盘"},
  };
  for (const auto& filter : kFilters) {
    for (const auto& entry : arrayOf(s.filters, filter.key)) {
      const ComponentEntry read = componentOf(filter.type, entry);
      // Virtual devices are recorded whatever they report, so only what identifies them is kept.
      ComponentEntry filtered;
      filtered.type = read.type;
      filtered.vendor = read.vendor;
      filtered.model = read.model;
      filtered.serialNumber = read.serialNumber;
      filtered.metadataJson = read.metadataJson;
      filtered.filtered = true;
      // The reason is the entry's own filterReason, then reason, else the list's fixed label.
      // Filtered entries skip describesSomething, so each one listed is recorded.
      filtered.filterReason = firstOf(textAt(entry, "filterReason"), textAt(entry, "reason"), filter.reason);
      entries.push_back(std::move(filtered));
    }
  }
  return entries;
}

std::vector<DisplayEntry> displaysOf(const Json& payload) {
  const Sections s(payload);
  std::vector<DisplayEntry> displays;
  displays.reserve(s.displays.size());
  // Every display in the resolved list is returned, even one with no readable fields, and index is
  // its position in that list, one less than the number in the display rows' names.
  for (std::size_t i = 0; i < s.displays.size(); ++i) {
    const Json& entry = s.displays[i];
    DisplayEntry display;
    display.index = i;
    display.brand = firstText(entry, {"brand", "vendor", "brandCode"});
    display.model = firstText(entry, {"model", "hardwareId"});
    display.serialNumber = textAt(entry, "serialNumber");
    display.manufactureWeek = integerAt(entry, "manufactureWeek");
    display.manufactureYear = integerAt(entry, "manufactureYear");
    display.internal = isTrue(entry, "isInternal");
    display.entryJson = compactDump(entry);
    displays.push_back(std::move(display));
  }
  return displays;
}

}  // namespace collection
