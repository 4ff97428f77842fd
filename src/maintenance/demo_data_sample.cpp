/*
 * Builds the fixed sample organisation and, for each sample person, the register facts and the
 * collector upload body of that person's one device. The tables are joined by code: a person's
 * department code leads to a department, its company code leads to a company, and the person's
 * profile name picks one device profile. Every identifier meant to look random is cut from a
 * SHA-256 hex digest of the batch key, a purpose and the employee number, so repeated loads give
 * the same serials, addresses and GUIDs. sampleAsset and sampleReport derive from the same person
 * index, so a report repeats its asset's facts.
 */
#include "maintenance/demo_data_sample.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/crypto.h"

namespace maintenance::demo {
namespace {

using Json = nlohmann::ordered_json;

// One gibibyte, 2^30 bytes; the memory and graphics sizes in the profiles are multiples of it.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// Values follow SampleCompany's field order: code, name, description, mail domain, host prefix,
// location, location code and subnet. The last number becomes the third octet of the company's
// device addresses, so company "91" puts its devices in 10.20.31.x.
constexpr SampleCompany kCompanies[] = {
    {"91", "zaridivavi", "集团总部业务主体", "hq.zazidarore-demo.example", "HQ", "杭州总部 3F", "HZDC", 31},
    {"92", "zidurovude", "制造基地业务主体", "mfg.zazidarore-demo.example", "MF", "苏州制造基地 A栋", "SZMF",
     32},
    {"93", "varavirore", "零售服务业务主体", "retail.zazidarore-demo.example", "RT", "上海零售中心 2F",
     "SHRT", 33},
    {"94", "viruzerizo", "区域仓配业务主体", "logistics.zazidarore-demo.example", "LG", "武汉区域仓 1号库",
     "WHWH", 34},
};

// Each entry is code, name and owning company code. The company code must appear in kCompanies, or
// companyOfDepartment throws for every person of that department.
constexpr SampleDepartment kDepartments[] = {
    {"9101", "数字化中心", "91"}, {"9102", "资产运维部", "91"}, {"9103", "财务共享部", "91"},
    {"9201", "生产计划部", "92"}, {"9202", "质量管理部", "92"}, {"9203", "设备工程部", "92"},
    {"9301", "客服中心", "93"},   {"9302", "门店运营部", "93"}, {"9401", "仓配调度部", "94"},
    {"9402", "设备保障部", "94"},
};

// Each entry is employee number, name, mailbox, gender, department code, register category and
// profile name. The array position is the index every generator below takes. The profile name must
// match a kProfiles name or profileNamed throws. Category and profile are chosen independently, so
// "919" has a register category of its own while reporting the tablet hardware.
constexpr SamplePerson kPeople[] = {
    {"901", "陈思远", "chen.siyuan", "male", "9101", "图形工作站", "workstation"},
    {"902", "林晓雯", "lin.xiaowen", "female", "9101", "笔记本电脑", "laptop"},
    {"903", "周子航", "zhou.zihang", "male", "9101", "台式电脑", "desktop"},
    {"904", "王雅婷", "wang.yating", "female", "9102", "台式电脑", "desktop"},
    {"905", "赵明哲", "zhao.mingzhe", "male", "9102", "笔记本电脑", "laptop"},
    {"906", "孙佳怡", "sun.jiayi", "female", "9102", "图形工作站", "workstation"},
    {"907", "刘建国", "liu.jianguo", "male", "9103", "台式电脑", "desktop"},
    {"908", "黄诗涵", "huang.shihan", "female", "9103", "笔记本电脑", "laptop"},
    {"909", "吴俊杰", "wu.junjie", "male", "9201", "台式电脑", "desktop"},
    {"910", "郑可欣", "zheng.kexin", "female", "9201", "笔记本电脑", "laptop"},
    {"911", "何志强", "he.zhiqiang", "male", "9202", "工控终端", "industrial"},
    {"912", "许梦琪", "xu.mengqi", "female", "9202", "台式电脑", "desktop"},
    {"913", "冯立伟", "feng.liwei", "male", "9203", "工控终端", "industrial"},
    {"914", "邓雨桐", "deng.yutong", "female", "9203", "加固笔记本", "rugged"},
    {"915", "曹文博", "cao.wenbo", "male", "9301", "台式电脑", "desktop"},
    {"916", "彭晓琳", "peng.xiaolin", "female", "9301", "笔记本电脑", "laptop"},
    {"917", "蒋浩然", "jiang.haoran", "male", "9301", "台式电脑", "desktop"},
    {"918", "谢婉清", "xie.wanqing", "female", "9302", "平板终端", "tablet"},
    {"919", "韩振宇", "han.zhenyu", "male", "9302", "POS终端", "tablet"},
    {"920", "唐若曦", "tang.ruoxi", "female", "9401", "加固笔记本", "rugged"},
    {"921", "罗国栋", "luo.guodong", "male", "9401", "平板终端", "tablet"},
    {"922", "梁静怡", "liang.jingyi", "female", "9401", "台式电脑", "desktop"},
    {"923", "宋天翔", "song.tianxiang", "male", "9402", "工控终端", "industrial"},
    {"924", "董欣然", "dong.xinran", "female", "9402", "加固笔记本", "rugged"},
};

// The supplier written into every sample asset.
constexpr std::string_view kSupplier = "vadiruraz";
// These three versions go unchanged into the envelope of every report.
constexpr std::string_view kCollectorVersion = "2026.05.1";
constexpr std::string_view kRuntimeVersion = "2.6.0";
constexpr std::string_view kRulesVersion = "2026.05-R1";
// Copied in this order into each report's capabilities array.
constexpr std::string_view kCapabilities[] = {"inventory", "snapshot-layers", "online-registration",
                                              "diagnostics-export"};

// One storage device of a profile. Its type picks the serial prefix in diskInfo, and the model
// text before the first space becomes the reported vendor.
struct Disk {
  std::string_view model;
  std::string_view type;  // "SSD" or "HDD"
  std::string_view bus;
  // Reported as sizeBytes.
  std::int64_t bytes;
  // Reported as the disk's revision.
  std::string_view firmware;
};

// One display of a profile; in graphicsInfo, internal panels get no serial number and external
// monitors do.
struct Display {
  bool internal;
  std::string_view brand;
  std::string_view model;
  std::string_view hardwareId;
  std::string_view size;
  std::string_view connection;
  // Reported as manufactureYear and manufactureWeek.
  int year;
  int week;
};

// Design and full-charge capacities are reported as designCapacity and fullChargedCapacity; the
// laptop battery's 54720 of 57000 means it holds 96 % of its design capacity.
struct Battery {
  std::string_view model;
  std::int64_t designMWh;
  std::int64_t fullMWh;
  int cycles;
};

// What one kind of device reports; the serial numbers, addresses and names come from the person.
struct Profile {
  std::string_view name;
  std::string_view vendor;
  std::string_view model;      // the marketing name, which the register shows
  std::string_view modelCode;  // the maker's internal code
  // Starts the asset's serial number and is also the hash purpose of that serial's four hex
  // digits.
  std::string_view serialPrefix;
  // Middle part of the computer name, between the company's host prefix and the employee number.
  std::string_view hostTag;
  std::string_view chassis;
  std::string_view osName;
  // A build beginning with "22631" is reported as version "23H2", any other as "22H2".
  std::string_view osBuild;
  std::string_view osEdition;
  std::string_view board;
  std::string_view bios;
  std::string_view cpu;
  int cores;
  int threads;
  int baseMHz;
  std::string_view tdp;
  int memoryModules;
  // Size of each module; the installed total is this times memoryModules.
  std::int64_t moduleBytes;
  int memoryMHz;
  std::string_view memoryType;
  std::string_view memoryPart;
  // Total slots, reported beside a used count equal to memoryModules.
  int memorySlots;
  // Reported in order; a disk's position becomes the two-digit part of its serial number.
  std::span<const Disk> disks;
  bool wireless;  // a wireless adapter beside the wired one
  std::string_view gpuType;
  std::string_view gpu;
  std::string_view gpuVendor;
  std::int64_t gpuBytes;  // 0: shares the system memory
  std::span<const Display> displays;
  // Empty for profiles without batteries, which leaves batteryInfo out of the report.
  std::span<const Battery> batteries;
};

// kProfiles refers to these tables through spans, so they must be declared before it.
constexpr Disk kDesktopDisks[] = {{"Quellon QN740 NVMe 512GB", "SSD", "NVMe", 512110190592, "4B2QGXA7"}};
constexpr Disk kLaptopDisks[] = {{"Quellon QN820 1TB", "SSD", "NVMe", 1024209543168, "4L2QEXA7"}};
constexpr Disk kWorkstationDisks[] = {{"Quellon QN990 NVMe 1TB", "SSD", "NVMe", 1024209543168, "5B2QJXD7"},
                                      {"Daverin DV4000-7200", "HDD", "SATA", 4000787030016, "CC47"}};
constexpr Disk kIndustrialDisks[] = {
    {"Quellon QN300 Industrial 256GB", "SSD", "SATA", 256060514304, "IQ1R0B2"}};
constexpr Disk kRuggedDisks[] = {{"Quellon QN820 512GB", "SSD", "NVMe", 512110190592, "4L2QEXA7"}};
constexpr Disk kTabletDisks[] = {{"Quellon QN120 UFS 256GB", "SSD", "UFS", 256060514304, "TQ3A1"}};

constexpr Display kDesktopDisplays[] = {
    {false, "Vistarel", "VST 24B2", "MONITOR\\VST24B2", "23.8", "HDMI", 2024, 18}};
constexpr Display kLaptopDisplays[] = {
    {true, "Panelix", "PX140WU-B2", "MONITOR\\PNX0B21", "14", "eDP", 2025, 9}};
constexpr Display kWorkstationDisplays[] = {
    {false, "Vistarel", "VST 27A1", "MONITOR\\VST27A1", "27", "DisplayPort", 2024, 32},
    {false, "Vistarel", "VST 27A1", "MONITOR\\VST27A1", "27", "DisplayPort", 2024, 32}};
constexpr Display kIndustrialDisplays[] = {
    {false, "Vistarel", "VST 15T1 Touch", "MONITOR\\VST15T1", "15", "DVI", 2023, 44}};
constexpr Display kRuggedDisplays[] = {
    {true, "Panelix", "PX140FH-R1", "MONITOR\\PNX0C14", "14", "eDP", 2024, 41}};
constexpr Display kTabletDisplays[] = {
    {true, "Panelix", "PX110QH-T3", "MONITOR\\PNX0D11", "11", "eDP", 2025, 3}};

constexpr Battery kLaptopBatteries[] = {{"KB-57W4C", 57000, 54720, 86}};
constexpr Battery kRuggedBatteries[] = {{"IV-BAT-66", 66000, 61380, 142}, {"IV-BAT-24", 24000, 22560, 139}};
constexpr Battery kTabletBatteries[] = {{"PL-BAT-38", 38000, 36860, 57}};

// Positional aggregates: each value fills the Profile field at the same position, so a field added
// to Profile needs a value at the same place in every entry. {} is an empty span for a profile
// without batteries.
constexpr Profile kProfiles[] = {
    {"desktop",
     "Norvale",
     "Norvale ProDesk D52",
     "NV-D5290",
     "NVD",
     "PC",
     "Desktop",
     "Microsoft Windows 10 Pro",
     "22631",
     "Professional",
     "D52-MB",
     "D52 Ver. 01.08.02",
     "Corvex Core C5-13500 @ 2.50GHz",
     14,
     20,
     2500,
     "65 W",
     2,
     8 * kGiB,
     3200,
     "DDR4",
     "HMR8G3200U",
     4,
     kDesktopDisks,
     false,
     "集成显卡",
     "Corvex UHD Graphics 770",
     "Corvex",
     0,
     kDesktopDisplays,
     {}},
    {"laptop",
     "Kestrio",
     "Kestrio AirBook 14 Gen 4",
     "KA14-0051CD",
     "KSB",
     "NB",
     "Notebook",
     "Microsoft Windows 10 Pro",
     "22631.3593",
     "Professional",
     "KA14-0051CD",
     "KB1ET72W (1.42)",
     "Corvex Vela U7-155",
     12,
     14,
     1700,
     "28 W",
     2,
     8 * kGiB,
     5600,
     "DDR5",
     "HMS8G5600S",
     2,
     kLaptopDisks,
     true,
     "集成显卡",
     "Corvex Vela Graphics",
     "Corvex",
     0,
     kLaptopDisplays,
     kLaptopBatteries},
    {"workstation",
     "Norvale",
     "Norvale Workstation W79",
     "NV-W7920",
     "NVW",
     "WS",
     "Tower",
     "Microsoft Windows 10 Pro for Workstations",
     "22631",
     "ProfessionalWorkstation",
     "W79-MB",
     "W79 Ver. 02.21.00",
     "Corvex Stratos W5-2445 @ 3.10GHz",
     10,
     20,
     3100,
     "175 W",
     4,
     16 * kGiB,
     4800,
     "DDR5",
     "HMR16G4800R",
     8,
     kWorkstationDisks,
     false,
     "独立显卡",
     "Lumetra Pro R4000",
     "Lumetra",
     16 * kGiB,
     kWorkstationDisplays,
     {}},
    {"industrial",
     "Halvern",
     "Halvern IPC-610H",
     "HV-610H-B",
     "HVI",
     "IPC",
     "Embedded PC",
     "Microsoft Windows 10 IoT Enterprise LTSC",
     "19044",
     "IoTEnterpriseS",
     "HV-610H-MB",
     "HV610 V1.3.7",
     "Corvex Atlas J6412 @ 2.00GHz",
     4,
     4,
     2000,
     "10 W",
     1,
     8 * kGiB,
     3200,
     "DDR4",
     "HMS8G3200I",
     2,
     kIndustrialDisks,
     false,
     "集成显卡",
     "Corvex UHD Graphics",
     "Corvex",
     0,
     kIndustrialDisplays,
     {}},
    {"rugged",
     "Ironvale",
     "Ironvale Rugged Book R14",
     "IV-R14-G2",
     "IVR",
     "RB",
     "Notebook",
     "Microsoft Windows 10 Pro",
     "19045",
     "Professional",
     "IV-R14-MB",
     "R14 BIOS 2.05",
     "Corvex Vela U5-1345",
     10,
     12,
     1600,
     "15 W",
     1,
     16 * kGiB,
     5200,
     "DDR5",
     "HMS16G5200S",
     2,
     kRuggedDisks,
     true,
     "集成显卡",
     "Corvex Vela Graphics",
     "Corvex",
     0,
     kRuggedDisplays,
     kRuggedBatteries},
    {"tablet",
     "Pellora",
     "Pellora TabPad Pro 11",
     "PL-TP11-5G",
     "PLT",
     "TB",
     "Tablet",
     "Microsoft Windows 10 Pro",
     "22631",
     "Professional",
     "PL-TP11-MB",
     "TP11 1.12.0",
     "Corvex Vela N200",
     4,
     4,
     1000,
     "6 W",
     1,
     8 * kGiB,
     4800,
     "LPDDR5",
     "HML8G4800M",
     1,
     kTabletDisks,
     true,
     "集成显卡",
     "Corvex Vela Graphics",
     "Corvex",
     0,
     kTabletDisplays,
     kTabletBatteries},
};

// Linear search by name. A name without a profile can only come from the tables themselves and
// throws std::logic_error.
const Profile& profileNamed(std::string_view name) {
  for (const auto& profile : kProfiles) {
    if (profile.name == name) return profile;
  }
  throw std::logic_error("unknown device profile");
}

// The same index the public functions below take.
const SamplePerson& personAt(std::size_t index) {
  return kPeople[index];
}

// Zero-padded last two decimal digits: 7 gives "07", 124 gives "24". The eight-byte buffer holds
// those two digits and the terminator.
std::string twoDigits(std::size_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02zu", value % 100);
  return text;
}

// Stable per-person hexadecimal digits: the same device always reports the same identifiers.
std::string hexOf(std::size_t index, std::string_view purpose, std::size_t length) {
  // Batch key, purpose and employee number are joined with "|". Different purposes for one person,
  // or one purpose for different people, hash differently; length is the number of leading hex
  // characters kept.
  return platform::sha256Hex(std::string(kBatchKey) + "|" + std::string(purpose) + "|" +
                             std::string(personAt(index).employeeNo))
      .substr(0, length);
}

// Only a to f are upper-cased, the letters a hexadecimal string can hold; every other character
// passes unchanged.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// 32 digits split 8-4-4-4-12 into the usual GUID grouping. The case is left as hexOf returns it:
// the host uuid is upper-cased by its caller, the machine GUID is not.
std::string guidOf(std::size_t index, std::string_view purpose) {
  const std::string hex = hexOf(index, purpose, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// "5C:1A:2<adapter>:xx:xx:xx".
std::string macOf(std::size_t index, int adapter) {
  // The purpose is "mac" plus the adapter number, so the wired adapter (2) and the wireless
  // adapter (3) differ in both the third octet ("22" or "23") and the three hashed octets.
  const std::string hex = upper(hexOf(index, "mac" + std::to_string(adapter), 6));
  return "5C:1A:2" + std::to_string(adapter) + ":" + hex.substr(0, 2) + ":" + hex.substr(2, 2) + ":" +
         hex.substr(4, 2);
}

std::string serialOf(std::size_t index, std::string_view prefix, std::string_view part) {
  // Built as prefix, "-SN-", part, four upper-case hex digits, then employee number. The hash
  // purpose is the prefix alone, so one person's serials with the same prefix share those four
  // digits and differ only in part, for example the workstation's two monitors with parts "00" and
  // "01".
  return std::string(prefix) + "-SN-" + std::string(part) + upper(hexOf(index, prefix, 4)) +
         std::string(personAt(index).employeeNo);
}

Json osInfo(const Profile& p) {
  // Architecture is always x64; the rest comes from the profile.
  return {{"name", p.osName},
          {"version", p.osBuild.substr(0, 5) == "22631" ? "23H2" : "22H2"},
          {"build", p.osBuild},
          {"edition", p.osEdition},
          {"architecture", "x64"}};
}

Json cpuInfo(const Profile& p) {
  // A one-element array: every profile reports one processor in socket "CPU0", with the same
  // vendor string for all of them.
  return Json::array({{{"vendor", "Corvex"},
                       {"model", p.cpu},
                       {"cores", p.cores},
                       {"logicalProcessors", p.threads},
                       {"baseSpeedMHz", p.baseMHz},
                       {"tdp", p.tdp},
                       {"socket", "CPU0"}}});
}

Json ramInfo(const Profile& p, std::size_t index) {
  Json modules = Json::array();
  // One module per memoryModules. Locators run "DIMM A", "DIMM B", and so on, and manufacture
  // weeks run "2025-W10", "2025-W11", and so on. Each serial uses purpose "dimm" plus the module's
  // position.
  for (int m = 0; m < p.memoryModules; ++m) {
    modules.push_back({{"manufacturer", "Helmark"},
                       {"partNumber", p.memoryPart},
                       {"serialNumber", upper(hexOf(index, "dimm" + std::to_string(m), 8))},
                       {"capacityBytes", p.moduleBytes},
                       {"speedMHz", p.memoryMHz},
                       {"memoryType", p.memoryType},
                       {"locator", "DIMM " + std::string(1, static_cast<char>('A' + m))},
                       {"manufactureDate", "2025-W" + twoDigits(10 + static_cast<std::size_t>(m))}});
  }
  // For the workstation this is 4 × 16 GiB = 64 GiB installed, with 8 slots and 4 used.
  return {{"physicallyInstalledBytes", p.moduleBytes * p.memoryModules},
          {"slotCount", p.memorySlots},
          {"usedSlotCount", p.memoryModules},
          {"modules", modules}};
}

Json diskInfo(const Profile& p, std::size_t index) {
  Json disks = Json::array();
  for (std::size_t d = 0; d < p.disks.size(); ++d) {
    const Disk& disk = p.disks[d];
    // For a model without a space, find returns npos and substr(0, npos) keeps the whole model as
    // the vendor.
    disks.push_back({{"vendor", disk.model.substr(0, disk.model.find(' '))},
                     {"model", disk.model},
                     {"type", disk.type},
                     {"serialNumber", serialOf(index, disk.type == "HDD" ? "DVH" : "QND", twoDigits(d))},
                     {"busType", disk.bus},
                     {"sizeBytes", disk.bytes},
                     {"revision", disk.firmware}});
  }
  return disks;
}

Json networkInfo(const Profile& p, std::size_t index, const std::string& ip) {
  Json adapters = Json::array();
  // Every device has the wired adapter. It carries the asset's address with DHCP on, so the
  // reported address equals the register's.
  adapters.push_back({{"type", "wired"},
                      {"description", "Tarnet Gigabit Network Connection"},
                      {"name", "Ethernet"},
                      {"mac", macOf(index, 2)},
                      {"ip4", ip},
                      {"dhcpEnabled", true},
                      {"operationalStatus", "Up"}});
  // The wireless adapter is reported as disconnected and has no address.
  if (p.wireless) {
    adapters.push_back({{"type", "wireless"},
                        {"description", "Tarnet Wi-Fi 6E T611"},
                        {"name", "Wi-Fi"},
                        {"mac", macOf(index, 3)},
                        {"operationalStatus", "Disconnected"}});
  }
  return adapters;
}

Json graphicsInfo(const Profile& p, std::size_t index) {
  Json controller = {{"type", p.gpuType}, {"name", p.gpu}, {"vendor", p.gpuVendor}};
  // gpuBytes 0 means the GPU shares system memory, and the memoryBytes key is then left out.
  if (p.gpuBytes > 0) controller["memoryBytes"] = p.gpuBytes;
  Json displays = Json::array();
  for (std::size_t d = 0; d < p.displays.size(); ++d) {
    const Display& display = p.displays[d];
    Json entry = {{"isInternal", display.internal},
                  {"manufacturerName", display.brand},
                  {"hardwareId", display.hardwareId},
                  {"model", display.model},
                  {"size", display.size},
                  {"manufactureYear", display.year},
                  {"manufactureWeek", display.week},
                  {"interface", display.connection}};
    // Built-in panels report no serial number; monitors do.
    if (!display.internal) entry["serialNumber"] = serialOf(index, "VST", twoDigits(d));
    displays.push_back(std::move(entry));
  }
  // One controller per device, beside all of the profile's displays.
  return {{"controllers", Json::array({controller})}, {"displays", displays}};
}

Json batteryInfo(const Profile& p, std::size_t index) {
  Json batteries = Json::array();
  // Battery serials use prefix "SVB" plus the battery's position, so the rugged profile's two
  // batteries get parts "00" and "01".
  for (std::size_t b = 0; b < p.batteries.size(); ++b) {
    const Battery& battery = p.batteries[b];
    batteries.push_back({{"model", battery.model},
                         {"manufacturer", "Sunvolt"},
                         {"serialNumber", serialOf(index, "SVB", twoDigits(b))},
                         {"designCapacity", battery.designMWh},
                         {"fullChargedCapacity", battery.fullMWh},
                         {"cycleCount", battery.cycles},
                         {"chemistry", "LiP"}});
  }
  return batteries;
}

}  // namespace

// These spans view static tables, so they stay valid for the whole program.
std::span<const SampleCompany> sampleCompanies() {
  return kCompanies;
}

std::span<const SampleDepartment> sampleDepartments() {
  return kDepartments;
}

std::span<const SamplePerson> samplePeople() {
  return kPeople;
}

// Finds the department by code, then its company. A code that is not a sample department code, or
// a department whose company is absent, throws std::logic_error.
const SampleCompany& companyOfDepartment(std::string_view departmentCode) {
  for (const auto& department : kDepartments) {
    if (department.code != departmentCode) continue;
    for (const auto& company : kCompanies) {
      if (company.code == department.companyCode) return company;
    }
  }
  throw std::logic_error("department without company in the sample");
}

// Mailbox joined to the domain of the company that owns the person's department. All four sample
// domains end with kMailSuffix, so every sample address does too.
std::string sampleEmail(std::size_t index) {
  const SamplePerson& person = personAt(index);
  return std::string(person.mailbox) + "@" +
         std::string(companyOfDepartment(person.departmentCode).mailDomain);
}

std::string sampleMobile(std::size_t index) {
  // Index 0 gives "13900000001"; the 24 people end in 01 through 24.
  return "139000000" + twoDigits(index + 1);
}

std::string sampleMetadata(std::size_t index) {
  // demoTag carries kBatchKey; gender comes from the person.
  return Json({{"gender", personAt(index).gender}, {"demoTag", kBatchKey}}).dump();
}

// Worked case: index 0 (employee 901, department 9101, company 91, workstation profile) gives
// asset number "IT-2026-0001", computer name "HQ-WS-901" and address 10.20.31.100.
SampleAsset sampleAsset(std::size_t index) {
  const SamplePerson& person = personAt(index);
  const SampleCompany& company = companyOfDepartment(person.departmentCode);
  const Profile& profile = profileNamed(person.profile);
  SampleAsset asset;
  asset.assetNo = "IT-2026-00" + twoDigits(index + 1);
  asset.computerName = std::string(company.hostPrefix) + "-" + std::string(profile.hostTag) + "-" +
                       std::string(person.employeeNo);
  // The part "26" is the same in every asset's main serial.
  asset.serialNumber = serialOf(index, profile.serialPrefix, "26");
  asset.vendor = profile.vendor;
  asset.model = profile.model;
  asset.category = person.category;
  asset.location = company.location;
  asset.supplier = kSupplier;
  asset.description = "位置编码：" + std::string(company.locationCode);
  // Sixteen digits from purpose "device", so the key stays the same across loads and the report
  // carries the same key.
  asset.deviceKey = "device-" + hexOf(index, "device", 16);
  // The host part is 100 + index, which makes 100 to 123 and keeps every person's address distinct
  // even across companies.
  asset.ipAddress = "10.20." + std::to_string(company.subnet) + "." + std::to_string(100 + index);
  return asset;
}

// Rebuilds the asset so the report's computer name, serial, vendor, model and address equal the
// register entry. The binding supplies the database ids and collection time, which the fixed
// tables cannot know.
std::string sampleReport(std::size_t index, const ReportBinding& binding) {
  const SamplePerson& person = personAt(index);
  const Profile& profile = profileNamed(person.profile);
  const SampleAsset asset = sampleAsset(index);
  // A fixed domain prefix plus the person's mailbox, used as both host.userName and
  // systemInfo.currentUser.
  const std::string user = "ZAZIDARORE\\" + std::string(person.mailbox);

  Json payload;
  payload["deviceKey"] = asset.deviceKey;
  payload["source"] = "demo-collector";
  // host.model carries the maker's internal code and host.version the marketing name the register
  // shows.
  payload["host"] = {{"computerName", asset.computerName},   {"vendor", asset.vendor},
                     {"model", profile.modelCode},           {"version", asset.model},
                     {"serialNumber", asset.serialNumber},   {"chassisType", profile.chassis},
                     {"uuid", upper(guidOf(index, "uuid"))}, {"userName", user}};
  // The month 1 + index % 9 is always one digit, so the "2025-0" prefix is enough. The day is 3 +
  // index, from 03 to 26; for example, index 10 gives "2025-02-13T09:30:00Z".
  payload["systemInfo"] = {
      {"hostname", asset.computerName},
      {"machineGuid", guidOf(index, "machine")},
      {"serialNumber", asset.serialNumber},
      {"currentUser", user},
      {"installDate", "2025-0" + std::to_string(1 + index % 9) + "-" + twoDigits(3 + index) + "T09:30:00Z"}};
  payload["osInfo"] = osInfo(profile);
  // The mainboard serial uses prefix "MB" and part "01".
  payload["mainboardInfo"] = {{"vendor", asset.vendor},
                              {"model", profile.board},
                              {"version", profile.bios},
                              {"serial", serialOf(index, "MB", "01")}};
  payload["cpuInfo"] = cpuInfo(profile);
  payload["ramInfo"] = ramInfo(profile, index);
  payload["diskInfo"] = diskInfo(profile, index);
  payload["networkInfo"] = networkInfo(profile, index, asset.ipAddress);
  payload["graphicsInfo"] = graphicsInfo(profile, index);
  // The batteryInfo key is omitted entirely for profiles without batteries, not sent as an empty
  // array.
  if (!profile.batteries.empty()) payload["batteryInfo"] = batteryInfo(profile, index);

  // Envelope fields come first in a fixed order, with the payload last.
  Json report;
  report["collectorVersion"] = kCollectorVersion;
  report["runtimeVersion"] = kRuntimeVersion;
  report["rulesVersion"] = kRulesVersion;
  report["capabilities"] = Json::array();
  for (std::string_view capability : kCapabilities) report["capabilities"].push_back(capability);
  report["collectedAt"] = binding.collectedAt;
  report["organizationId"] = binding.organizationId;
  report["departmentId"] = binding.departmentId;
  report["personId"] = binding.personId;
  report["payload"] = std::move(payload);
  // Compact dump without indentation.
  return report.dump();
}

}  // namespace maintenance::demo
