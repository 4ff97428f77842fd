/*
 * Derives each column of a field dictionary entry from a field's group, name and stored value
 * using fixed text rules. A table of twelve groups gives the collection path and applicability,
 * substrings of the name decide the value type, and the value's ending gives the unit.
 * dictionaryEntryFor trims group and name once and passes the trimmed texts to the other helpers,
 * so key, type, path, confidence and scope all come from the same inputs. Groups outside the table
 * get the path "collector" and the Windows-terminal scope. No state is shared: every function
 * reads only constants and its arguments.
 */
#include "collected/field_dictionary.h"
#include "platform/text.h"

#include <array>
#include <initializer_list>
#include <utility>

namespace collected {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

struct GroupRule {
  std::string_view group;
  std::string_view path;
  std::string_view applicability;
};

constexpr std::string_view kWindowsTerminal = "Windows 终端";

// Memory totals ("内存") and modules ("内存条") are read from the same sections.
constexpr std::string_view kMemoryPath =
    "payload.ramInfo|payload.ramInfo.modules[]|payload.hardware.memory|payload.hardware.memoryModules[]";

// ruleOf compares the whole group text and takes the first match, so each group may appear only
// once. The size 12 must equal the number of entries. Extra slots would hold empty groups that an
// empty group name would match.
constexpr std::array<GroupRule, 12> kGroups{{
    {"基础信息", "payload.host|payload.systemInfo|payload.mainboardInfo", kWindowsTerminal},
    {"操作系统", "payload.osInfo|payload.systemInfo", kWindowsTerminal},
    {"主板", "payload.mainboardInfo", kWindowsTerminal},
    {"CPU", "payload.cpuInfo[]|payload.hardware.cpus[]", kWindowsTerminal},
    {"内存", kMemoryPath, kWindowsTerminal},
    {"内存条", kMemoryPath, kWindowsTerminal},
    {"硬盘", "payload.diskInfo[]|payload.hardware.disks[]", kWindowsTerminal},
    {"网卡", "payload.networkInfo[]|payload.hardware.networkAdapters[]", kWindowsTerminal},
    {"显卡", "payload.graphicsInfo.controllers[]|payload.hardware.gpus[]", kWindowsTerminal},
    {"显示器", "payload.graphicsInfo.displays[]|payload.hardware.monitors[]", "具备显示输出的设备"},
    {"电池", "payload.batteryInfo[]|payload.hardware.batteries[]", "便携设备或带电池设备"},
    {"采集", "collector-envelope", "采集器运行实例"},
}};

// A linear scan over the rules. nullptr for an unknown group lets each caller choose its own
// default: the path "collector", or the Windows-terminal scope.
const GroupRule* ruleOf(std::string_view group) {
  for (const auto& rule : kGroups) {
    if (rule.group == group) return &rule;
  }
  return nullptr;
}

}  // namespace

std::string trimText(std::string_view text) {
  return platform::trimmed(text);
}

std::string fieldKeyFor(std::string_view group, std::string_view name) {
  return trimText(group) + "." + trimText(name);
}

// Only the ending counts, and the space belongs to the suffix. "2.4 GHz" gives "GHz", "2.4GHz"
// gives no unit, and "85%" gives "%".
std::optional<std::string> valueUnitOf(std::string_view value) {
  // Tested in this order; "%" is the one unit written without a space.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSuffixes{{
      {" GHz", "GHz"},
      {" MHz", "MHz"},
      {" GB", "GB"},
      {" TB", "TB"},
      {" Wh", "Wh"},
      {"%", "%"},
  }};
  for (const auto& [suffix, unit] : kSuffixes) {
    if (value.ends_with(suffix)) return std::string(unit);
  }
  return std::nullopt;
}

// The name rules are tested in order, so a name holding both a time word and a capacity word is
// "datetime". Only a name matching none of the words falls back to the value. With value "16 GB"
// it becomes "measurement", and with value "ABC" it becomes "text".
std::string valueTypeOf(std::string_view fieldName, std::string_view value) {
  if (containsAny(fieldName, {"时间", "日期"})) return "datetime";
  if (contains(fieldName, "版本")) return "version";
  if (containsAny(fieldName, {"数量", "核心数", "线程数", "循环次数"})) return "integer";
  if (containsAny(fieldName, {"容量", "频率", "百分比", "损耗", "尺寸"})) return "measurement";
  if (containsAny(fieldName, {"状态", "类型"})) return "enum";
  return valueUnitOf(value) ? "measurement" : "text";
}

std::string collectionPathOf(std::string_view group) {
  const GroupRule* rule = ruleOf(group);
  return std::string(rule ? rule->path : "collector");
}

// A substring test, so a path joining several sections is "medium" when any of them is the
// envelope, host or system section. The 基础信息 path gives "medium" and the CPU path gives "high".
// The fallback path "collector" also gives "high".
std::string confidenceOf(std::string_view collectionPath) {
  if (collectionPath.empty() ||
      containsAny(collectionPath, {"collector-envelope", "payload.host", "payload.systemInfo"})) {
    return "medium";
  }
  return "high";
}

std::string applicabilityOf(std::string_view group) {
  const GroupRule* rule = ruleOf(group);
  return std::string(rule ? rule->applicability : kWindowsTerminal);
}

// A key of only spaces counts as none, and the key then becomes trimmed group + "." + trimmed
// name, the same text fieldKeyFor builds. The type is judged on the trimmed name, while the unit
// comes from the value as given. The display label repeats the name, and the field source repeats
// the collection path.
FieldDictionaryEntry dictionaryEntryFor(std::string_view group, std::string_view name, std::string_view value,
                                        std::int64_t sortOrder, std::optional<std::string_view> key) {
  FieldDictionaryEntry entry;
  entry.fieldGroup = trimText(group);
  entry.fieldName = trimText(name);
  const std::string givenKey = key ? trimText(*key) : std::string();
  entry.fieldKey = givenKey.empty() ? entry.fieldGroup + "." + entry.fieldName : givenKey;
  entry.displayLabel = entry.fieldName;
  entry.valueUnit = valueUnitOf(value);
  entry.valueType = valueTypeOf(entry.fieldName, value);
  entry.collectionPath = collectionPathOf(entry.fieldGroup);
  entry.fieldSource = entry.collectionPath;
  entry.confidenceLevel = confidenceOf(entry.collectionPath);
  entry.applicabilityScope = applicabilityOf(entry.fieldGroup);
  entry.sortOrder = sortOrder;
  return entry;
}

}  // namespace collected
