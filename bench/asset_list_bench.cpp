// The asset list and the asset detail over HTTP on a filled register. For each size it fills a fresh
// database with collected-looking assets (one transaction, straight SQL), starts the real server binary on
// it, signs in and times GET /api/assets (the whole list, a first and a deep page of 50, the same pages in
// the compact view and a filtered compact page, a keyword search) and GET /api/assets/{id}, then reads the
// server's peak resident memory. See README.md.
//
//   asset_list_bench [--sizes 1000,10000] [--runs 5] [--server PATH] [--keep]
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "storage/database.h"

namespace {

using benchsupport::fixed;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Command-line settings filled by parse; each entry in sizes gets its own database, its own server
// and one table row.
struct Options {
  // Default sizes, replaced as a whole when --sizes is given.
  std::vector<int> sizes = {1000, 10000};
  // Number of timed requests per endpoint after one warm-up; parse keeps it at least 1, so timeGet
  // always has a median.
  int runs = 5;
  // TAVIK_SERVER_BINARY is a macro the build must define; --server overrides it.
  std::string server = TAVIK_SERVER_BINARY;
  // When set, main leaves the temporary root (database, INI file, server output) on disk and
  // prints its path.
  bool keep = false;
  bool skipList = false;  // the whole list is about 110 KB per asset: too large past 10,000
};

// Prefixes the message with the program name and exits with status 1; no cleanup runs, so the
// temporary root of the current size stays on disk.
[[noreturn]] void die(const std::string& message) {
  benchsupport::die("asset_list_bench", message);
}

// ---- the data ----

struct Field {
  // The module the row belongs to; layers opens a new display module whenever this differs from
  // the previous field's group.
  std::string group;
  // Field name, placed after the group in the field key "group.name".
  std::string name;
};

// About the rows one collected computer has: the groups and names of collected data, two memory modules,
// two disks, two network adapters, two graphics adapters, one display and one battery.
std::vector<Field> fieldCatalogue() {
  // Insertion order is kept: it becomes the dictionary sort order and the order of result rows.
  // Counting the calls below gives 102 fields per asset.
  std::vector<Field> fields;
  // With items 0 the names go in as they are; otherwise each name is repeated per item with
  // prefix, number and a space. For example, prefix "内存" with items 2 gives "内存1 品牌" through "内存2
  // 生产日期".
  const auto add = [&](const std::string& group, const std::vector<std::string>& names,
                       const std::string& prefix = "", int items = 0) {
    if (items == 0) {
      for (const auto& name : names) fields.push_back({group, name});
      return;
    }
    // Item-major order: all names of item 1, then all names of item 2.
    for (int i = 1; i <= items; ++i) {
      for (const auto& name : names) fields.push_back({group, prefix + std::to_string(i) + " " + name});
    }
  };
  add("基础信息",
      {"设备类型", "设备名称", "品牌", "型号", "整机序列号", "主板序列号", "MachineGuid", "UUID"});
  add("操作系统", {"系统", "当前登录用户", "安装时间"});
  add("主板", {"品牌", "型号", "BIOS版本", "序列号"});
  add("CPU", {"型号", "品牌", "核心数", "线程数", "基准频率", "热设计功率 (TDP)"});
  add("内存", {"总容量", "插槽数量", "已用插槽"});
  add("内存条", {"品牌", "型号", "序列号", "容量", "频率", "代数", "通道/插槽", "生产日期"}, "内存", 2);
  // Same group as the next call and adjacent to it, so layers puts both calls' rows into one
  // display module.
  add("硬盘", {"容量汇总", "硬盘数量"});
  add("硬盘", {"品牌", "类型", "型号", "序列号", "生产日期", "接口", "容量", "固件"}, "硬盘", 2);
  add("网卡", {"网络标识"});
  add("网卡", {"类型", "名称", "硬件ID", "MAC", "IP", "状态"}, "网卡", 2);
  add("显卡", {"类型", "型号", "品牌", "显存容量"}, "显卡", 2);
  add("显示器",
      {"类型", "品牌", "型号", "面板型号", "序列号", "尺寸", "生产日期", "接口", "硬件实例", "EDID Hash"},
      "显示器", 1);
  add("电池",
      {"型号", "品牌", "序列号", "设计容量", "当前可充电容量", "健康度百分比", "健康度损耗", "循环次数"},
      "电池", 1);
  add("采集", {"采集器版本", "采集内核版本", "规则版本", "能力声明", "采集时间"});
  return fields;
}

std::string fieldValue(const Field& field, int asset) {
  // Distinct per asset and field. Asset 123 with field name 品牌 gives "品牌 值 26-123", since 123 % 97
  // is 26.
  return field.name + " 值 " + std::to_string(asset % 97) + "-" + std::to_string(asset);
}

std::string collectedAt(int asset, int count) {
  // Spread over about a year and shuffled against the ids, so the list order is not the id order.
  const long slot = (static_cast<long>(asset) * 7919) % count;
  // Slots are 3001 seconds apart, so the latest time is (count - 1) * 3001 seconds after the base
  // time.
  const std::time_t when = 1767225600 + slot * 3001;
  std::tm tm{};
  // gmtime_r gives UTC fields, matching the Z suffix in the format.
  gmtime_r(&when, &tm);
  // 32 bytes hold the 20-character timestamp and its terminator.
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// A collector payload of the usual shape (about 3 KB).
json payload(int asset, const std::string& name, const std::string& serial) {
  // n is built into serials, models, MACs and device ids, so each asset's payload differs.
  const std::string n = std::to_string(asset);
  json disks = json::array();
  json adapters = json::array();
  // Two disks and two network adapters, matching the two 硬盘 and two 网卡 items in fieldCatalogue.
  for (int i = 0; i < 2; ++i) {
    disks.push_back({{"vendor", "Maker-" + std::to_string(i)},
                     {"model", "SSD-" + n + "-" + std::to_string(i)},
                     {"serialNumber", "DSK" + n + std::to_string(i)},
                     {"sizeBytes", 512110190592LL},
                     {"busType", "NVMe"},
                     {"mediaType", "SSD"},
                     {"revision", "FW1." + std::to_string(i)}});
    adapters.push_back({{"description", "Ethernet Adapter " + std::to_string(i)},
                        {"mac", "00:11:22:33:44:" + n},
                        {"ip4", "10.0." + std::to_string(asset % 250) + "." + std::to_string(i + 10)},
                        {"type", i == 0 ? "wired" : "wireless"},
                        {"dhcpEnabled", true},
                        {"operationalStatus", "Up"},
                        {"deviceId", "PCI\\VEN_" + n}});
  }
  // collectedAt(asset, 1) always yields slot 0, so every payload carries the same base timestamp.
  // The table rows instead use collectedAt(asset, count).
  return {
      {"host",
       {{"computerName", name},
        {"serialNumber", serial},
        {"vendor", "Maker-" + std::to_string(asset % 7)},
        {"model", "Model-" + std::to_string(asset % 31)},
        {"uuid", "uuid-" + n},
        {"chassisType", "Desktop"}}},
      {"systemInfo", {{"hostname", name}, {"machineGuid", "guid-" + n}, {"currentUser", "user" + n}}},
      {"osInfo",
       {{"name", "Desktop OS 11 Pro"},
        {"build", "22631"},
        {"architecture", "x64"},
        {"installDate", "2024-03-01T08:00:00Z"}}},
      {"mainboardInfo",
       {{"vendor", "Board-Maker"},
        {"model", "B660-" + n},
        {"version", "1.2." + n},
        {"serialNumber", "MB" + n}}},
      {"cpuInfo", json::array({{{"model", "CPU Model 12400 @ 2.50GHz"},
                                {"vendor", "CPU-Maker"},
                                {"cores", 6},
                                {"logicalProcessors", 12},
                                {"baseSpeedMHz", 2500}}})},
      {"ramInfo",
       {{"physicallyInstalledBytes", 17179869184LL},
        {"slotCount", 4},
        {"usedSlotCount", 2},
        {"modules", json::array({{{"manufacturer", "RAM-Maker"},
                                  {"partNumber", "PN-" + n},
                                  {"serialNumber", "RAM" + n + "1"},
                                  {"capacityBytes", 8589934592LL},
                                  {"configuredMHz", 3200},
                                  {"memoryType", "DDR4"},
                                  {"locator", "DIMM1"}},
                                 {{"manufacturer", "RAM-Maker"},
                                  {"partNumber", "PN-" + n},
                                  {"serialNumber", "RAM" + n + "2"},
                                  {"capacityBytes", 8589934592LL},
                                  {"configuredMHz", 3200},
                                  {"memoryType", "DDR4"},
                                  {"locator", "DIMM2"}}})}}},
      {"diskInfo", disks},
      {"networkInfo", adapters},
      {"graphicsInfo",
       {{"controllers",
         json::array(
             {{{"name", "Integrated Graphics 770"}, {"vendor", "GPU-Maker"}},
              {{"name", "Discrete 3060"}, {"vendor", "GPU-Maker-2"}, {"memoryBytes", 12884901888LL}}})},
        {"displays", json::array({{{"brand", "DSP"},
                                   {"model", "Monitor-27"},
                                   {"serialNumber", "MON" + n},
                                   {"manufactureYear", 2023},
                                   {"manufactureWeek", 12},
                                   {"size", "27"},
                                   {"interface", "HDMI"}}})}}},
      {"collectorVersion", "2.3.1"},
      {"runtimeVersion", "1.4.0"},
      {"collectedAt", collectedAt(asset, 1)},
  };
}

// The normalized and display layers as ingestion writes them: the comparison rows, and one module per group
// with one item per field row.
std::pair<std::string, std::string> layers(const std::vector<Field>& fields, int asset,
                                           const std::string& when) {
  // rows becomes the normalized layer's field list, one object per catalogue field.
  json rows = json::array();
  json modules = json::array();
  for (const auto& field : fields) {
    const std::string value = fieldValue(field, asset);
    rows.push_back({{"fieldGroup", field.group}, {"fieldName", field.name}, {"fieldValue", value}});
    // Grouping relies on adjacency. A module opens only when the group differs from the last
    // module's, so a group repeated later would become a second module. With the catalogue order
    // this yields 12 modules.
    if (modules.empty() || modules.back()["group"] != field.group) {
      modules.push_back({{"group", field.group}, {"items", json::array()}});
    }
    // fieldKey uses the same "group.name" form as the dictionary entries and result rows, so the
    // three agree for each field.
    modules.back()["items"].push_back({{"fieldKey", field.group + "." + field.name},
                                       {"name", field.name},
                                       {"value", value},
                                       {"source", "collector"},
                                       {"fieldSource", "collector"},
                                       {"fieldStatus", "collected"},
                                       {"failureReasonCode", nullptr},
                                       {"autoCollected", "是"},
                                       {"kernelVersion", "1.4.0"},
                                       {"collectedAt", when}});
  }
  // Both layers carry the same schemaVersion that fill also writes into
  // collection_snapshot_layers.
  const json normalized = {
      {"schemaVersion", 2026050501},
      {"contract", {{"collectorVersion", "2.3.1"}, {"runtimeVersion", "1.4.0"}, {"collectedAt", when}}},
      {"fields", rows}};
  const json display = {{"schemaVersion", 2026050501}, {"modules", modules}};
  // Serialized once here; fill stores both strings and records their sizes for asset 1.
  return {normalized.dump(), display.dump()};
}

// Fill results, printed both in the table row and to stderr.
struct FillStats {
  // Database file size, read after the connection is closed.
  std::uintmax_t databaseBytes = 0;
  // Wall time of the whole fill, including opening and closing the database.
  double seconds = 0;
  std::size_t rawBytes = 0;  // the layers of one snapshot
  std::size_t normalizedBytes = 0;
  std::size_t displayBytes = 0;
};

// Steps a prepared statement once, then resets it so the same statement can be rebound for the
// next row. Any failure ends the program, with what naming the insert.
void check(storage::Statement& q, const char* what) {
  std::string error;
  if (!q.run(&error)) die(std::string(what) + ": " + error);
  q.reset();
}

// Every insert runs inside one immediate transaction, committed at the end of a single withDb
// call. Ids come from the loop counter, so asset i, person i, snapshot i and display i share the
// number i.
FillStats fill(const std::string& dbPath, int count) {
  const auto started = Clock::now();
  std::string error;
  // Opens dbPath before withDb is used; failure ends the program.
  if (!storage::openAndPrepare(dbPath, &error)) die("cannot prepare the database: " + error);
  const auto fields = fieldCatalogue();
  FillStats stats;
  storage::withDb([&](storage::Db& db) {
    // A single transaction for all rows avoids one commit per insert. IMMEDIATE takes the write
    // lock at the start.
    if (!db.exec("BEGIN IMMEDIATE TRANSACTION;", &error)) die(error);
    // Creates one organization and one department, both with id 1; every person and asset below
    // refers to them.
    if (!db.exec("INSERT INTO organizations (id, name, code) VALUES (1, '总部', '01');"
                 "INSERT INTO departments (id, organization_id, name, code) VALUES (1, 1, '信息部', '0101');",
                 &error)) {
      die(error);
    }
    auto dictionary = db.prepare(
        "INSERT INTO field_dictionary_entries (field_key, field_group, field_name, display_label, "
        "value_type, "
        "field_source, collection_path, confidence_level, applicability_scope, sort_order) VALUES (?, ?, ?, "
        "?, "
        "'text', 'collector', 'collector', 'high', 'Windows 终端', ?)");
    // sort_order is the 1-based catalogue position, so the first field gets 1.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      dictionary.bind(1, fields[i].group + "." + fields[i].name).bind(2, fields[i].group);
      dictionary.bind(3, fields[i].name).bind(4, fields[i].name).bind(5, static_cast<std::int64_t>(i + 1));
      check(dictionary, "dictionary");
    }

    auto person = db.prepare(
        "INSERT INTO people (id, organization_id, employee_no, name, primary_department_id) VALUES (?, 1, ?, "
        "?, 1)");
    // Status, organization and department are literals. Parameters 7 to 9 are the person id, the
    // person name and the last collection time.
    auto asset = db.prepare(
        "INSERT INTO assets (id, asset_no, computer_name, serial_number, vendor, model, status, "
        "assigned_organization_id, assigned_department_id, assigned_person_id, assigned_organization_name, "
        "assigned_department_name, assigned_person_name, last_collected_at, collection_count) VALUES (?, ?, "
        "?, ?, "
        "?, ?, 'assigned', 1, 1, ?, '总部', '信息部', ?, ?, 1)");
    auto projection = db.prepare(
        "INSERT INTO hardware_projections (asset_id, operating_system, cpu, memory, disk, network, "
        "raw_summary) "
        "VALUES (?, 'Desktop OS 11 Pro 64-bit', 'CPU Model 12400 @ 2.50GHz', '16.0 GB', '2 块 / 1 TB', ?, "
        "?)");
    auto endpoint = db.prepare(
        "INSERT INTO device_endpoints (device_key, hostname, ip_address, asset_id, last_seen_at) VALUES (?, "
        "?, ?, "
        "?, ?)");
    // One row per catalogue field per asset, so count assets give count * 102 result rows.
    auto row = db.prepare(
        "INSERT INTO device_result_rows (asset_id, field_key, field_group, field_name, field_value, source, "
        "field_source, field_status, auto_collected, kernel_version, collected_at) VALUES (?, ?, ?, ?, ?, "
        "'collector', 'collector', 'collected', '是', '1.4.0', ?)");
    auto snapshot = db.prepare(
        "INSERT INTO collection_snapshots (id, asset_id, device_endpoint_id, collector_version, "
        "runtime_version, "
        "rules_version, capabilities_json, raw_payload, collected_at) VALUES (?, ?, ?, '2.3.1', '1.4.0', "
        "'2026.05', '[\"hardware\",\"displays\"]', ?, ?)");
    auto layer = db.prepare(
        "INSERT INTO collection_snapshot_layers (snapshot_id, layer_type, payload_json, schema_version) "
        "VALUES "
        "(?, ?, ?, 2026050501)");
    auto component = db.prepare(
        "INSERT INTO hardware_components (asset_id, snapshot_id, component_type, component_key, vendor, "
        "model, "
        "serial_number, capacity_bytes, speed_text, filtered, filter_reason, metadata_json, source, "
        "collected_at) "
        "VALUES (?, ?, ?, ?, 'Maker', ?, ?, ?, ?, ?, ?, ?, 'collector', ?)");
    auto display = db.prepare(
        "INSERT INTO display_assets (id, display_key, asset_id, vendor, model, serial_number, "
        "manufacture_week, "
        "manufacture_year, edid_hash, edid_raw_json) VALUES (?, ?, ?, 'DSP', 'Monitor-27', ?, 12, 2023, ?, "
        "?)");
    auto connection = db.prepare(
        "INSERT INTO asset_connections (host_asset_id, connected_asset_id, connection_type, snapshot_id) "
        "VALUES "
        "(?, ?, 'external-display', ?)");

    // Numbers are zero-padded to five digits: asset 42 gives PC-00042, SN00042 and 员工00042.
    for (int i = 1; i <= count; ++i) {
      char number[16];
      std::snprintf(number, sizeof(number), "%05d", i);
      const std::string name = std::string("PC-") + number;
      const std::string serial = std::string("SN") + number;
      const std::string personName = std::string("员工") + number;
      // Spread with count, so ordering by collection time differs from id order.
      const std::string when = collectedAt(i, count);

      // Person i is inserted before asset i, which names person i as its assignee.
      person.bind(1, i).bind(2, std::string("E") + number).bind(3, personName);
      check(person, "person");
      asset.bind(1, i).bind(2, number).bind(3, name).bind(4, serial);
      asset.bind(5, "Maker-" + std::to_string(i % 7)).bind(6, "Model-" + std::to_string(i % 31));
      asset.bind(7, i).bind(8, personName).bind(9, when);
      check(asset, "asset");

      // Serialized once and reused for the projection, the snapshot and the raw layer.
      const std::string raw = payload(i, name, serial).dump();
      projection.bind(1, i).bind(2, "10.0." + std::to_string(i % 250) + ".10 / 10.0.0.11").bind(3, raw);
      check(projection, "projection");
      // Device keys are offset by 1000000000, so every key for counts below that offset has the
      // same width.
      endpoint.bind(1, "zazidarore-" + std::to_string(1000000000 + i)).bind(2, name);
      endpoint.bind(3, "10.0." + std::to_string(i % 250) + ".10").bind(4, i).bind(5, when);
      check(endpoint, "endpoint");
      for (const auto& field : fields) {
        row.bind(1, i).bind(2, field.group + "." + field.name).bind(3, field.group).bind(4, field.name);
        row.bind(5, fieldValue(field, i)).bind(6, when);
        check(row, "result row");
      }

      // The snapshot gets id i, and its endpoint column gets i as text.
      snapshot.bind(1, i).bind(2, i).bind(3, std::to_string(i)).bind(4, raw).bind(5, when);
      check(snapshot, "snapshot");
      // Both layers use the same time as the asset's result rows.
      const auto [normalized, displayLayer] = layers(fields, i, when);
      // The pairs hold references to raw and the two layer strings, so nothing is copied. Each
      // snapshot gets exactly three layers.
      for (const auto& [type, text] : {std::pair<const char*, const std::string&>{"raw", raw},
                                       {"normalized", normalized},
                                       {"display", displayLayer}}) {
        layer.bind(1, i).bind(2, type).bind(3, text);
        check(layer, "layer");
      }
      // Layer sizes are recorded only for asset 1; every asset has the same shape.
      if (i == 1) {
        stats.rawBytes = raw.size();
        stats.normalizedBytes = normalized.size();
        stats.displayBytes = displayLayer.size();
      }

      struct Part {
        const char* type;
        const char* model;
        std::int64_t capacity;
        const char* speed;
        bool filtered;
      };
      // Seven components per asset; the last network adapter is marked as filtered, with a reason.
      const Part parts[] = {
          {"mainboard", "B660", 0, nullptr, false},
          {"cpu", "CPU Model 12400", 0, "2500 MHz", false},
          {"memory_module", "PN-8G", 8589934592LL, "3200 MHz", false},
          {"memory_module", "PN-8G", 8589934592LL, "3200 MHz", false},
          {"disk", "SSD-512", 512110190592LL, nullptr, false},
          {"network_adapter", "Ethernet Adapter", 0, nullptr, false},
          {"network_adapter", "Virtual Adapter", 0, nullptr, true},
      };
      // k numbers the components within an asset, keeping component_key distinct. For example,
      // asset 5's third part gets key-5-2 and serial CMP52.
      int k = 0;
      for (const Part& part : parts) {
        component.bind(1, i).bind(2, i).bind(3, part.type);
        component.bind(4, "key-" + std::to_string(i) + "-" + std::to_string(k));
        component.bind(5, part.model).bind(6, "CMP" + std::to_string(i) + std::to_string(k));
        // A capacity of 0 means none and is stored as NULL.
        if (part.capacity > 0) {
          component.bind(7, part.capacity);
        } else {
          component.bindNull(7);
        }
        component.bind(8, part.speed);
        // Stored as the integer 1 or 0.
        component.bind(9, part.filtered ? 1 : 0);
        component.bind(10, part.filtered ? "虚拟网卡" : nullptr);
        component.bind(11, json({{"type", part.type}, {"model", part.model}, {"index", k}}).dump());
        component.bind(12, when);
        check(component, "component");
        ++k;
      }
      // One display per asset, with id, key and serial derived from i.
      display.bind(1, i)
          .bind(2, "display-" + std::to_string(i))
          .bind(3, i)
          .bind(4, "MON" + std::to_string(i));
      display.bind(5, "hash-" + std::to_string(i));
      display.bind(
          6, json({{"brand", "DSP"}, {"model", "Monitor-27"}, {"serialNumber", "MON" + std::to_string(i)}})
                 .dump());
      check(display, "display");
      // Records asset i as both host and connected asset, with snapshot i.
      connection.bind(1, i).bind(2, i).bind(3, i);
      check(connection, "connection");
    }
    // All rows are committed at once, at the end of the fill.
    if (!db.exec("COMMIT;", &error)) die(error);
  });
  // Closed before the file is measured and before the server is started on it.
  storage::close();
  stats.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // std::filesystem::file_size throws if the file is missing.
  stats.databaseBytes = std::filesystem::file_size(dbPath);
  return stats;
}

// Result of timeGet.
struct Timing {
  // Median of the timed requests, in milliseconds.
  double medianMs = 0;
  // Body size of the warm-up reply, not of the timed ones.
  std::size_t bytes = 0;
};

// One warm-up request, then the median of `runs` timed ones.
Timing timeGet(int port, const std::string& token, const std::string& path, int runs) {
  // The warm-up is not timed; it keeps first-request costs out of the median and supplies the body
  // size.
  const benchsupport::Reply warm = benchsupport::request(port, "GET", path, token);
  if (warm.status != 200) die("GET " + path + " answered " + std::to_string(warm.status));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const benchsupport::Reply r = benchsupport::request(port, "GET", path, token);
    // Any non-200 reply ends the run, so a printed row holds only successful timings.
    if (r.status != 200) die("GET " + path + " answered " + std::to_string(r.status));
    times.push_back(r.ms);
  }
  std::sort(times.begin(), times.end());
  // Takes the middle value after sorting. Runs 5 gives index 2, the third fastest; an even count
  // such as 4 also takes index 2, the upper of the two middle values.
  return {times[times.size() / 2], warm.bytes};
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument and advances i so the loop skips it; a flag given last with no
    // value ends the program.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--sizes") {
      options.sizes.clear();
      // Items are split on commas. std::stoi throws on a non-numeric item, and nothing catches it.
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) options.sizes.push_back(std::stoi(item));
    } else if (arg == "--runs") {
      // Clamped, so 0 or a negative number still times one request.
      options.runs = std::max(1, std::stoi(value()));
    } else if (arg == "--server") {
      options.server = value();
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--skip-list") {
      options.skipList = true;
    } else {
      die("unknown option " + arg);
    }
  }
  return options;
}

}  // namespace

// For each size: fill a temporary database, start the server on it, time the requests, and print
// one table row. Then stop the server and delete or keep the root.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // Initialized once before any libcurl use and cleaned up after the last size.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The column order here must match the order of the values printed below.
  std::cout
      << "| assets | fill s | db MiB | start s | list all ms | list all MiB | page 50 ms | deep page 50 ms "
         "| compact page 50 ms | compact deep page 50 ms | compact filtered page 50 ms | compact page KiB "
         "| page 50 KiB | keyword ms | detail ms | detail KiB | peak RSS after pages MiB | export ms "
         "| export MiB | peak RSS after export MiB | peak RSS after list MiB |\n"
         "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const int size : options.sizes) {
    const std::string root = benchsupport::tempRoot("tavik-asset-bench");
    std::filesystem::create_directories(root + "/data");
    // The database is filled and closed before the server starts.
    const FillStats stats = fill(root + "/data/zazidarore-native.sqlite", size);
    std::cerr << "filled " << size << " assets in " << fixed(stats.seconds)
              << " s; layers of one snapshot: raw " << stats.rawBytes << ", normalized "
              << stats.normalizedBytes << ", display " << stats.displayBytes << " bytes\n";
    {
      // The server lives in this block, so its destructor stops the process before the root is
      // removed.
      benchsupport::Server server(options.server, root);
      const std::string token = benchsupport::login(server.port());
      // The middle asset is used for the keyword and detail requests. Size 10000 gives 5000, and
      // size 1 gives 1.
      const int middle = std::max(1, size / 2);
      const Timing page = timeGet(server.port(), token, "/api/assets?limit=50", options.runs);
      const Timing compact = timeGet(server.port(), token, "/api/assets?limit=50&view=compact", options.runs);
      // Offset size - 50 addresses the last page; size 10000 gives offset 9950.
      const Timing compactDeep =
          timeGet(server.port(), token,
                  "/api/assets?limit=50&view=compact&offset=" + std::to_string(size - 50), options.runs);
      const Timing filtered =
          timeGet(server.port(), token,
                  "/api/assets?limit=50&view=compact&status=assigned&dataSource=collector", options.runs);
      const Timing deep = timeGet(server.port(), token,
                                  "/api/assets?limit=50&offset=" + std::to_string(size - 50), options.runs);
      char serial[16];
      // For middle 5000 this builds sn05000, the lowercase form of the stored SN serial.
      std::snprintf(serial, sizeof(serial), "sn%05d", middle);
      const Timing keyword =
          timeGet(server.port(), token, std::string("/api/assets?limit=50&keyword=") + serial, options.runs);
      const Timing detail =
          timeGet(server.port(), token, "/api/assets/" + std::to_string(middle), options.runs);
      // VmHWM only grows, so each later reading includes earlier phases. Reading after pages, then
      // export, then the whole list shows the peak reached by each stage.
      const double afterPages = server.peakMemoryMiB();
      const Timing exported = timeGet(server.port(), token, "/api/export/assets.xlsx", options.runs);
      const double afterExport = server.peakMemoryMiB();
      // The full list runs last because it is the largest response; with --skip-list its time,
      // size and memory columns print as zero.
      const Timing all =
          options.skipList ? Timing{} : timeGet(server.port(), token, "/api/assets", options.runs);
      const double afterList = options.skipList ? 0.0 : server.peakMemoryMiB();
      std::cout << "| " << size << " | " << fixed(stats.seconds) << " | "
                << fixed(static_cast<double>(stats.databaseBytes) / 1048576.0) << " | "
                << fixed(server.startSeconds(), 2) << " | " << fixed(all.medianMs) << " | "
                << fixed(static_cast<double>(all.bytes) / 1048576.0) << " | " << fixed(page.medianMs, 2)
                << " | " << fixed(deep.medianMs, 2) << " | " << fixed(compact.medianMs, 2) << " | "
                << fixed(compactDeep.medianMs, 2) << " | " << fixed(filtered.medianMs, 2) << " | "
                << fixed(static_cast<double>(compact.bytes) / 1024.0) << " | "
                << fixed(static_cast<double>(page.bytes) / 1024.0) << " | " << fixed(keyword.medianMs, 2)
                << " | " << fixed(detail.medianMs, 2) << " | "
                << fixed(static_cast<double>(detail.bytes) / 1024.0) << " | " << fixed(afterPages) << " | "
                << fixed(exported.medianMs) << " | " << fixed(static_cast<double>(exported.bytes) / 1048576.0)
                << " | " << fixed(afterExport) << " | " << fixed(afterList) << " |" << std::endl;
    }
    // With --keep the root stays for inspection; otherwise it is deleted along with its database.
    if (options.keep) {
      std::cerr << "kept " << root << "\n";
    } else {
      std::filesystem::remove_all(root);
    }
  }
  curl_global_cleanup();
  return 0;
}
