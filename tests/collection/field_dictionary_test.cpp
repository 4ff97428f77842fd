/*
 * Checks the rules that turn a result row's group, name and value into a field dictionary entry.
 * The unit comes from the end of the value. The value type comes from markers in the name, then
 * from the unit. The collection path, confidence and applicability come from the group, and the
 * key joins the trimmed group and name. dictionaryEntryFor combines all of these, and a key passed
 * in replaces the derived one unless it is blank. Each test walks a table of cases and echoes the
 * input on failure.
 */
#include "collected/field_dictionary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using collected::applicabilityOf;
using collected::collectionPathOf;
using collected::confidenceOf;
using collected::dictionaryEntryFor;
using collected::fieldKeyFor;
using collected::valueTypeOf;
using collected::valueUnitOf;

TEST(FieldDictionaryTest, UnitIsTheSpacedSuffixOfTheValue) {
  struct Case {
    const char* value;
    std::optional<std::string> unit;
  };
  // A unit counts only when it is a listed suffix after a space, with exact case, so "16GB" and
  // "16.0 gb" give none. "15 W" gives none because W is not among the units these cases accept. A
  // percent sign needs no space. "2 块 / 512 GB" shows that only the end of the value is read.
  const Case cases[] = {
      {"2.40 GHz", "GHz"},       {"3200 MHz", "MHz"},    {"16.0 GB", "GB"},
      {"1.5 TB", "TB"},          {"50.0 Wh", "Wh"},      {"87.5%", "%"},
      {"2 块 / 512 GB", "GB"},   {"16GB", std::nullopt},  // no space before the unit
      {"16.0 gb", std::nullopt},                          // case matters
      {"GB", std::nullopt},      {"15 W", std::nullopt}, {"未采集到", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(valueUnitOf(c.value), c.unit) << c.value;
}

TEST(FieldDictionaryTest, ValueTypeFollowsTheNameFirstThenTheUnit) {
  struct Case {
    const char* name;
    const char* value;
    const char* type;
  };
  // Name markers are tried in a fixed order and the first hit decides. The four mixed names at the
  // end show datetime before version, integer before measurement, and both version and measurement
  // before enum. With no marker, a recognized unit makes a measurement ("设计电量" with "50.0 Wh").
  // Anything else is text, which is why "15 W" stays text. A measurement name such as "内存2 容量"
  // keeps its type even when the value is the placeholder.
  const Case cases[] = {
      {"安装时间", "2024-03-01 08:00:00", "datetime"},
      {"硬盘1 生产日期", "2023-01", "datetime"},
      {"BIOS版本", "1.2.3", "version"},
      {"采集内核版本", "2.6.0", "version"},
      {"硬盘数量", "2", "integer"},
      {"核心数", "8", "integer"},
      {"线程数", "16", "integer"},
      {"电池1 循环次数", "120", "integer"},
      {"总容量", "16.0 GB", "measurement"},
      {"内存2 容量", "未采集到", "measurement"},
      {"基准频率", "2.40 GHz", "measurement"},
      {"电池1 健康度百分比", "87.5%", "measurement"},
      {"电池1 健康度损耗", "12.5%", "measurement"},
      {"显示器1 尺寸", "27", "measurement"},
      {"网卡1 状态", "Up", "enum"},
      {"硬盘1 类型", "SSD", "enum"},
      {"型号", "X1 Carbon", "text"},
      {"热设计功率 (TDP)", "15 W", "text"},
      {"设计电量", "50.0 Wh", "measurement"},  // only the unit decides
      {"网卡1 IP", "10.0.0.2（DHCP）", "text"},
      // First match wins where a name holds several markers.
      {"版本日期", "2024-01-01", "datetime"},
      {"容量数量", "2", "integer"},
      {"类型容量", "x", "measurement"},
      {"版本状态", "ok", "version"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueTypeOf(c.name, c.value), c.type) << c.name << " / " << c.value;
}

TEST(FieldDictionaryTest, GroupGivesPathConfidenceAndApplicability) {
  struct Case {
    const char* group;
    const char* path;
    const char* confidence;
    const char* applicability;
  };
  // Both memory groups read from the same four locations, so 内存 and 内存条 must map to this one path.
  const char* memoryPath =
      "payload.ramInfo|payload.ramInfo.modules[]|payload.hardware.memory|payload.hardware.memoryModules[]";
  // Alternative sources in a path are joined by "|". A group missing from the table, including the
  // lowercase "cpu", gets the path "collector" with high confidence and the default applicability.
  const Case cases[] = {
      {"基础信息", "payload.host|payload.systemInfo|payload.mainboardInfo", "medium", "Windows 终端"},
      {"操作系统", "payload.osInfo|payload.systemInfo", "medium", "Windows 终端"},
      {"主板", "payload.mainboardInfo", "high", "Windows 终端"},
      {"CPU", "payload.cpuInfo[]|payload.hardware.cpus[]", "high", "Windows 终端"},
      {"内存", memoryPath, "high", "Windows 终端"},
      {"内存条", memoryPath, "high", "Windows 终端"},
      {"硬盘", "payload.diskInfo[]|payload.hardware.disks[]", "high", "Windows 终端"},
      {"网卡", "payload.networkInfo[]|payload.hardware.networkAdapters[]", "high", "Windows 终端"},
      {"显卡", "payload.graphicsInfo.controllers[]|payload.hardware.gpus[]", "high", "Windows 终端"},
      {"显示器", "payload.graphicsInfo.displays[]|payload.hardware.monitors[]", "high", "具备显示输出的设备"},
      {"电池", "payload.batteryInfo[]|payload.hardware.batteries[]", "high", "便携设备或带电池设备"},
      {"采集", "collector-envelope", "medium", "采集器运行实例"},
      {"软件", "collector", "high", "Windows 终端"},
      {"cpu", "collector", "high", "Windows 终端"},  // groups match exactly
  };
  // Confidence is computed from the path rather than the group, so this also checks that the two
  // rules chain correctly.
  for (const auto& c : cases) {
    EXPECT_EQ(collectionPathOf(c.group), c.path) << c.group;
    EXPECT_EQ(confidenceOf(collectionPathOf(c.group)), c.confidence) << c.group;
    EXPECT_EQ(applicabilityOf(c.group), c.applicability) << c.group;
  }
}

TEST(FieldDictionaryTest, ConfidenceIsMediumForEnvelopeHostAndSystemPaths) {
  struct Case {
    const char* path;
    const char* confidence;
  };
  // Confidence is medium for an empty path and for any path containing "collector-envelope",
  // "payload.host" or "payload.systemInfo" anywhere. Both "x|payload.systemInfo" and
  // "payload.hostInfo" match for that reason. Every other path is high.
  const Case cases[] = {
      {"", "medium"},
      {"collector-envelope", "medium"},
      {"payload.host", "medium"},
      {"x|payload.systemInfo", "medium"},
      {"payload.hostInfo", "medium"},  // a plain substring test
      {"payload.mainboardInfo", "high"},
      {"collector", "high"},
      {"manual", "high"},
  };
  for (const auto& c : cases) EXPECT_EQ(confidenceOf(c.path), c.confidence) << c.path;
}

// Spaces, tabs and line feeds are trimmed from both parts before they are joined with a dot. Two
// empty parts still give ".".
TEST(FieldDictionaryTest, KeyJoinsTrimmedGroupAndName) {
  EXPECT_EQ(fieldKeyFor("基础信息", "设备名称"), "基础信息.设备名称");
  EXPECT_EQ(fieldKeyFor(" CPU\t", " CPU1 型号 \n"), "CPU.CPU1 型号");
  EXPECT_EQ(fieldKeyFor("", ""), ".");
}

// The padded inputs show that the entry stores the trimmed group and name. The display label is
// the name, the field source repeats the collection path, and the sort order passes through
// unchanged.
TEST(FieldDictionaryTest, EntryCombinesTheRules) {
  const auto entry = dictionaryEntryFor(" 内存 ", " 总容量 ", "16.0 GB", 7);
  EXPECT_EQ(entry.fieldKey, "内存.总容量");
  EXPECT_EQ(entry.fieldGroup, "内存");
  EXPECT_EQ(entry.fieldName, "总容量");
  EXPECT_EQ(entry.displayLabel, "总容量");
  EXPECT_EQ(entry.valueUnit, std::optional<std::string>("GB"));
  EXPECT_EQ(entry.valueType, "measurement");
  EXPECT_EQ(entry.collectionPath, collectionPathOf("内存"));
  EXPECT_EQ(entry.fieldSource, entry.collectionPath);
  EXPECT_EQ(entry.confidenceLevel, "high");
  EXPECT_EQ(entry.applicabilityScope, "Windows 终端");
  EXPECT_EQ(entry.sortOrder, 7);
}

// An absent, empty or all-space key falls back to the derived "group.name" key. A non-blank key is
// trimmed and then used as it stands.
TEST(FieldDictionaryTest, GivenKeyWinsUnlessBlank) {
  struct Case {
    std::optional<std::string_view> key;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "操作系统.系统"},
      {std::string_view(""), "操作系统.系统"},
      {std::string_view("  "), "操作系统.系统"},
      {std::string_view(" os.name "), "os.name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictionaryEntryFor("操作系统", "系统", "Windows 11", 1, c.key).fieldKey, c.expected);
  }
}

}  // namespace
