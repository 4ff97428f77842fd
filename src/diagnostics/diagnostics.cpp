/*
 * Builds the control console's diagnostic replies: a summary, a full diagnostics export, a
 * multi-file bundle and a plain-text report. Each handler takes one Snapshot, which reads
 * settings, runtime status, ops and console replies, file tails and database rows a single time.
 * Every builder then formats from that same snapshot. Most parts are JSON strings embedded raw
 * into larger JSON, many of them enveloped first. Before a reply leaves, redactSecrets replaces
 * the shared secret and the admin password, in raw and JSON-escaped forms, across the whole body.
 */
#include "diagnostics/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "audit/audit_log.h"
#include "console/console_status.h"
#include "core/build_info.h"
#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/state.h"
#include "http/envelope.h"
#include "ops/runtime_status.h"
#include "ops/status_blocks.h"
#include "packages/packages.h"
#include "platform/time.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace diagnostics {
namespace {

// Byte caps for file tails; the report keeps twice as much log as the bundle.
constexpr std::size_t kIniTailBytes = 16384;
constexpr std::size_t kBundleLogTailBytes = 16384;
constexpr std::size_t kReportLogTailBytes = 32768;
constexpr std::size_t kInstallerTailBytes = 32768;
// Counts of recent log lines and of rows taken from each database query.
constexpr int kRecentLogEntries = 50;
constexpr int kRecentFailures = 10;
constexpr int kRecentAuditEvents = 10;
constexpr int kCollectorLogRows = 50;
constexpr int kRuntimeSyncLogRows = 30;
constexpr int kAuditLogRows = 200;
constexpr int kOfflineBatchRows = 20;
// Every text output uses CRLF line ends.
constexpr const char* kCrLf = "\r\n";

// Reads at most the last `maxBytes` of a file without loading the rest; "" when it cannot be read.
std::string readTail(const std::string& path, std::size_t maxBytes) {
  if (path.empty()) return {};
  // Opening at the end makes tellg give the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  // One byte more than asked shows whether the tail starts at a line start.
  const auto want =
      static_cast<std::streamoff>(std::min<std::size_t>(static_cast<std::size_t>(size), maxBytes + 1));
  // For example, a 20,000-byte file with maxBytes 16384 reads 16,385 bytes from offset 3,615;
  // tailAtLineStart then looks at that extra first byte to tell whether the kept 16,384 bytes
  // start a line.
  in.seekg(size - want);
  std::string text(static_cast<std::size_t>(want), '\0');
  in.read(text.data(), want);
  // After a short read, only the bytes that arrived are kept.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return tailAtLineStart(text, maxBytes);
}

// Splits on '\n', strips a trailing '\r', skips empty lines and keeps the last `count`; with 60
// non-empty lines and count 50, the first 10 are dropped.
std::vector<std::string> lastLines(const std::string& text, int count) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  if (static_cast<int>(lines.size()) > count) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

// Lower-cases the line byte by byte, so the words must be given in lower case to match in any
// case.
bool containsAnyOf(const std::string& line, std::initializer_list<std::string_view> words) {
  std::string lower = line;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The `data` member of a whole success reply built by ops ("{"success":true,"data":X}" gives X).
std::string dataOf(const std::string& reply) {
  constexpr std::string_view kPrefix = "{\"success\":true,\"data\":";
  // A reply in any other shape is returned whole.
  if (reply.starts_with(kPrefix) && reply.ends_with('}'))
    return reply.substr(kPrefix.size(), reply.size() - kPrefix.size() - 1);
  return reply;
}

// Keeps only the body of the reply that http::okJson builds around `data`.
std::string envelope(std::string_view data) {
  return http::okJson(data).body;
}

// Puts {"name":json} in the envelope; for example, name issues with json [] gives data
// {"issues":[]}.
std::string wrappedReply(std::string_view name, std::string_view json) {
  std::string data = "{" + core::jsonQuote(name) + ":";
  data.append(json).append("}");
  return envelope(data);
}

std::string localDate() {
  // Takes the first ten characters of the local timestamp and removes every '-', for use in
  // download file names.
  std::string date = platform::localTimestamp(platform::nowSeconds()).substr(0, 10);
  std::erase(date, '-');
  return date;
}

// Everything one request reports, read once so that every artefact agrees.
struct Snapshot {
  std::string generatedAt;
  std::string buildId;
  std::string version;
  core::NativeIniSettings ini;
  ops::RuntimeStatus status;
  core::RuntimeConfig config;
  std::string healthReply;
  std::string selfCheckReply;
  std::string baseline;
  std::string processInfo;
  std::string portStatus;
  std::string versionReply;
  std::string consoleStatus;
  std::string about;
  std::string issues;
  std::string actions;
  std::string redactedConfig;
  std::string iniText;
  std::string logText;  // the report's longer tail; the bundle cuts it shorter
  std::string installerLog;
  std::vector<std::string> recentLogLines;
  // Read under the database lock.
  std::string collectorLogs = "[]";
  std::vector<std::string> collectorFailures;
  std::vector<packages::SyncLog> syncLogs;
  std::vector<packages::SyncLog> syncFailures;
  std::string auditLogs = "[]";
  std::string recentAudit = "[]";
  std::string tableStats = "[]";
  std::string offlineImportIssues = "[]";
  // Healthy needs both the web listener and the database; the collector does not count.
  bool healthy() const { return status.webListening && status.databaseConnected; }
};

void readDatabase(Snapshot& s) {
  storage::withDb([&](storage::Db& db) {
    // A closed database leaves every database field at its default.
    if (!db.isOpen()) return;
    {
      auto q = db.prepare(
          "SELECT id, stage, status, message, created_at FROM collector_logs ORDER BY id DESC LIMIT ?");
      q.bind(1, static_cast<std::int64_t>(kCollectorLogRows));
      core::JsonWriter w;
      w.beginArray();
      while (q.next()) {
        w.beginObject()
            .field("id", q.int64(0))
            .field("stage", q.text(1))
            .field("status", q.text(2))
            .field("message", q.text(3))
            .field("createdAt", q.text(4))
            .endObject();
      }
      w.endArray();
      // A failed query keeps the "[]" default rather than a partial array.
      if (!q.failed()) s.collectorLogs = w.take();
    }
    {
      auto q = db.prepare(
          "SELECT stage, status, message, created_at FROM collector_logs WHERE status IN ('error','failed') "
          "ORDER BY id DESC LIMIT ?");
      q.bind(1, static_cast<std::int64_t>(kRecentFailures));
      // Each failure becomes "collector: <created_at> [<stage>/<status>] <message>".
      while (q.next())
        s.collectorFailures.push_back("collector: " + q.text(3) + " [" + q.text(0) + "/" + q.text(1) + "] " +
                                      q.text(2));
    }
    s.syncLogs = packages::recentSyncLogs(db, kRuntimeSyncLogRows);
    s.syncFailures = packages::recentSyncFailures(db, kRecentFailures);
    s.auditLogs = audit::auditLogJson(db, kAuditLogRows, 0);
    s.recentAudit = audit::auditLogJson(db, kRecentAuditEvents, 0);
    {
      auto q = db.prepare(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
      std::vector<std::string> tables;
      while (q.next()) tables.push_back(q.text(0));
      core::JsonWriter w;
      w.beginArray();
      for (const std::string& table : tables) {
        // Names come from sqlite_master itself; quoted as identifiers all the same.
        std::string quoted = "\"";
        // Doubles each '"', so a name a"b becomes "a""b".
        for (char c : table) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        w.beginObject()
            .field("table", table)
            .field("rows", storage::countRows(db, "SELECT COUNT(*) FROM " + quoted))
            .endObject();
      }
      w.endArray();
      s.tableStats = w.take();
    }
    {
      // A batch is an issue when it failed or has failed items; its items that did not succeed go with it.
      auto q = db.prepare(
          "SELECT id, status, total_count, success_count, failure_count, duplicate_count, note, created_at, "
          "completed_at FROM offline_import_batches ORDER BY id DESC LIMIT ?");
      // The LIMIT applies before the filter below, so fewer than 20 batches may be reported.
      q.bind(1, static_cast<std::int64_t>(kOfflineBatchRows));
      struct Batch {
        std::int64_t id = 0;
        std::string status;
        std::int64_t total = 0, success = 0, failure = 0, duplicate = 0;
        std::optional<std::string> note, createdAt, completedAt;
      };
      std::vector<Batch> batches;
      while (q.next()) {
        // Column 4 is failure_count, so a batch with no failures is kept only when its status is
        // failed.
        if (q.int64(4) == 0 && q.text(1) != "failed") continue;
        batches.push_back({q.int64(0), q.text(1), q.int64(2), q.int64(3), q.int64(4), q.int64(5),
                           q.optionalText(6), q.optionalText(7), q.optionalText(8)});
      }
      core::JsonWriter w;
      w.beginArray();
      for (const Batch& batch : batches) {
        w.beginObject()
            .field("batchId", batch.id)
            .field("status", batch.status)
            .field("totalCount", batch.total)
            .field("successCount", batch.success)
            .field("failureCount", batch.failure)
            .field("duplicateCount", batch.duplicate)
            .field("note", batch.note)
            .field("createdAt", batch.createdAt)
            .field("completedAt", batch.completedAt);
        // Runs once per reported batch; the batch object is still open, so the items array lands
        // inside it and both are closed after the items.
        auto items = db.prepare(
            "SELECT id, file_name, device_key, status, message FROM offline_import_items WHERE batch_id = ? "
            "AND "
            "status NOT IN ('success','imported','duplicate') ORDER BY id");
        items.bind(1, batch.id);
        w.key("items").beginArray();
        while (items.next()) {
          w.beginObject()
              .field("itemId", items.int64(0))
              .field("fileName", items.text(1))
              .field("deviceKey", items.optionalText(2))
              .field("status", items.text(3))
              .field("message", items.optionalText(4))
              .endObject();
        }
        w.endArray().endObject();
      }
      w.endArray();
      s.offlineImportIssues = w.take();
    }
  });
}

Snapshot takeSnapshot() {
  Snapshot s;
  s.ini = core::currentNativeIniSettings();
  // Refreshes with the ini settings just read, before runtimeStatus() is copied.
  ops::RefreshRuntimeStatus(s.ini);
  s.status = ops::runtimeStatus();
  s.generatedAt = platform::utcNowIso();
  s.buildId = core::buildId();
  s.version = core::productVersion();
  s.config = core::loadRuntimeConfig();
  s.healthReply = ops::BuildHealthJson();
  s.selfCheckReply = ops::BuildSelfCheckJson();
  s.baseline = ops::BuildSystemBaselineJson();
  s.processInfo = ops::BuildProcessInfoJson();
  s.portStatus = ops::BuildPortStatusJson();
  s.versionReply = ops::BuildVersionJson();
  s.consoleStatus = envelope(console::consoleStatusJson());
  s.about = envelope(console::aboutJson());
  s.issues = wrappedReply("issues", console::issuesJson());
  s.actions = wrappedReply("actions", console::actionDescriptorsJson());
  s.redactedConfig = core::renderRuntimeConfigRedacted(s.config);
  s.iniText = readTail(core::rootFile(core::kIniFileName), kIniTailBytes);
  s.logText = readTail(core::logPath(), kReportLogTailBytes);
  s.installerLog = readTail(core::rootFile("install-service-debug.txt"), kInstallerTailBytes);
  // Comes from the report-length tail, so the recent lines are taken from at most the last 32 KiB
  // of the log.
  s.recentLogLines = lastLines(s.logText, kRecentLogEntries);
  // The database comes last, read in one withDb call.
  readDatabase(s);
  return s;
}

std::string summaryData(const Snapshot& s) {
  const bool ok = s.healthy();
  core::JsonWriter w;
  w.beginObject().key("summary").beginObject();
  // State, title and message all follow healthy(): blocked whenever the web listener or the
  // database is down.
  w.field("overallState", ok ? "healthy" : "blocked");
  w.field("title", ok ? "系统运行正常" : "系统未进入健康态");
  w.field("message", ok ? "管理端入口、后端服务和数据库已通过当前运行态检查。"
                        : "当前至少有一个关键组件未通过运行态检查，建议先查看问题清单并导出诊断。");
  w.endObject().endObject();
  return w.take();
}

std::string statusSnapshotJson(const Snapshot& s) {
  const ops::RuntimeStatus& r = s.status;
  core::JsonWriter w;
  w.beginObject()
      .field("webListening", r.webListening)
      .field("databaseConnected", r.databaseConnected)
      .field("collectorPublished", r.collectorPublished)
      .field("serverIp", r.serverIp)
      .field("webPort", static_cast<std::int64_t>(r.webPort))
      .field("traySocketPort", static_cast<std::int64_t>(r.traySocketPort))
      .field("adminUrl", r.adminUrl)
      .field("downloadUrl", r.downloadUrl)
      .field("databasePath", r.databasePath)
      .field("logPath", r.logPath)
      .field("lastConflictAt", r.lastConflictAt)
      .field("lastConflictMessage", r.lastConflictMessage)
      .endObject();
  return w.take();
}

void writeSyncLogs(core::JsonWriter& w, const std::vector<packages::SyncLog>& logs) {
  w.beginArray();
  for (const auto& log : logs) {
    w.beginObject()
        .field("id", log.id)
        .field("remoteVersion", log.remoteVersion)
        .field("action", log.action)
        .field("status", log.status)
        .field("message", log.message)
        .field("createdAt", log.createdAt)
        .endObject();
  }
  w.endArray();
}

std::string recentErrorsJson(const Snapshot& s) {
  core::JsonWriter w;
  w.beginArray();
  for (const std::string& line : s.recentLogLines)
    if (containsAnyOf(line, {"error", "fail", "错误", "失败", "异常"})) w.value(line);
  for (const std::string& line : s.collectorFailures) w.value(line);
  for (const auto& log : s.syncFailures)
    w.value("runtime-sync: " + log.createdAt + " [" + log.action + "/" + log.status + "] " +
            log.remoteVersion + " " + log.message.value_or(""));
  w.endArray();
  return w.take();
}

std::string recentEventsJson(const Snapshot& s) {
  core::JsonWriter w;
  // Audit entries are embedded as read; log entries are the same recent lines the error and exit
  // filters scan.
  w.beginObject().key("auditEntries").raw(s.recentAudit).key("logEntries").beginArray();
  for (const std::string& line : s.recentLogLines) w.value(line);
  w.endArray().endObject();
  return w.take();
}

std::string exitReasonsJson(const Snapshot& s) {
  core::JsonWriter w;
  w.beginArray();
  for (const std::string& line : s.recentLogLines)
    if (containsAnyOf(line, {"exit", "stop", "shutdown", "退出", "停止"})) w.value(line);
  w.endArray();
  return w.take();
}

std::string databaseStatsJson(const Snapshot& s) {
  core::JsonWriter w;
  w.beginObject()
      .field("connected", s.status.databaseConnected)
      .field("path", s.status.databasePath)
      .key("tables")
      .raw(s.tableStats)
      .endObject();
  return w.take();
}

std::string exportData(const Snapshot& s) {
  core::JsonWriter w;
  w.beginObject();
  w.field("exportedAt", s.generatedAt);
  // The schema version and, further down, the active connection count are read here rather than
  // from the snapshot; bundleData calls this twice, so its two exports can differ in the
  // connection count.
  w.field("schemaVersion", storage::kSchemaVersion);
  w.field("buildId", s.buildId);
  w.key("systemBaseline").raw(s.baseline);
  w.key("processInfo").raw(s.processInfo);
  w.key("exitReasons").raw(exitReasonsJson(s));
  w.key("portConflicts").raw(s.portStatus);
  w.key("databaseTableStats").raw(databaseStatsJson(s));
  // Unwrapped with dataOf so the envelope is not nested; the other parts are embedded as built.
  w.key("versionInfo").raw(dataOf(s.versionReply));
  w.key("recentErrors").raw(recentErrorsJson(s));
  w.key("recentEvents").raw(recentEventsJson(s));
  w.field("activeConnections", static_cast<std::int64_t>(core::activeConnections().load()));
  w.key("statusSnapshot").raw(statusSnapshotJson(s));
  w.key("selfCheck").raw(dataOf(s.selfCheckReply));
  w.key("collectorLogs").raw(s.collectorLogs);
  w.key("runtimeSyncLogs");
  writeSyncLogs(w, s.syncLogs);
  w.key("auditLogs").raw(s.auditLogs);
  w.key("offlineImportIssues").raw(s.offlineImportIssues);
  w.endObject();
  return w.take();
}

std::string bundleSummaryText(const Snapshot& s, const std::string& summary, const std::string& exportJson) {
  std::string t;
  auto line = [&](std::string_view text) { t.append(text).append(kCrLf); };
  // Each section is a blank line, then the heading, then each body on its own line.
  auto section = [&](std::string_view heading, std::initializer_list<const std::string*> bodies) {
    line("");
    line(heading);
    for (const std::string* body : bodies) line(*body);
  };
  line("ZazidArore 诊断包");
  line("生成时间: " + s.generatedAt);
  line("[概要]");
  line("- 当前服务健康、自检、基线、版本、应用信息、问题、动作、控制台导出已打包。");
  line("- 配置已脱敏，日志与安装日志保留尾部。");
  section("[应用]", {&s.about});
  section("[控制台摘要]", {&summary});
  section("[问题]", {&s.issues});
  section("[动作]", {&s.actions});
  section("[健康]", {&s.healthReply, &s.selfCheckReply});
  section("[系统基线]", {&s.baseline});
  section("[进程]", {&s.processInfo});
  section("[版本]", {&s.versionReply});
  section("[控制台导出]", {&exportJson});
  section("[配置]", {&s.redactedConfig});
  line("");
  line("[建议]");
  line("- 若健康接口异常，请优先查看 status、selfCheck、recentErrors。");
  line("- 若端口冲突，请结合 systemBaseline 与 processInfo 定位占用进程。");
  line("- 若配置被修改，请对照配置快照与版本信息。");
  return t;
}

std::string reportText(const Snapshot& s) {
  // This one enveloped summary appears in both the overview and the business-data sections.
  const std::string summary = envelope(summaryData(s));
  std::string t;
  auto line = [&](std::string_view text) { t.append(text).append(kCrLf); };
  line("塔维克资产管理 诊断报告");
  line("生成时间: " + s.generatedAt);
  line("构建版本: " + s.buildId);
  line("【1. 概览】");
  line(std::string("结论: ") +
       (s.healthy() ? "当前服务整体可用。" : "当前服务存在异常，请结合下方模块排查。"));
  line("详情: " + summary);
  line("问题: " + s.issues);
  line("动作: " + s.actions);
  line("【2. 系统与运行环境】");
  line("结论: 运行环境信息已采集。");
  line("详情: " + s.baseline);
  line("【3. 应用服务与进程】");
  line("结论: 已采集当前服务与进程信息。");
  line("详情: " + s.processInfo);
  line("【4. 网络与端口】");
  line("结论: 网络与端口状态见健康接口与运行时状态。");
  line("详情: " + s.portStatus);
  line("【5. 配置与数据库】");
  line("结论: 配置已脱敏，数据库统计已采集。");
  line("详情: " + s.redactedConfig);
  line(databaseStatsJson(s));
  line("【6. 应用日志】");
  line("结论: 已附最近日志尾部。");
  line("详情:");
  // The log tail goes in as read, keeping its own line ends; a CRLF is added only when it does not
  // end in '\n', so the next heading starts its own line.
  t.append(s.logText);
  if (!s.logText.empty() && !s.logText.ends_with('\n')) t.append(kCrLf);
  line("【7. Windows 事件日志】");
  line("结论: 当前后端尚未接入 Windows 事件日志聚合接口。");
  line("详情: 当前报告仅标注未接入状态，后续可补充事件源聚合。");
  line("【8. 业务数据摘要】");
  line("结论: 业务侧控制台摘要已采集。");
  line("详情: " + summary);
  line(recentErrorsJson(s));
  line(recentEventsJson(s));
  line("【9. 诊断建议】");
  line("结论: 先处理健康、自检、端口冲突和日志异常，再检查配置与数据库。");
  line("详情: " + s.issues);
  line(s.actions);
  line("附录: about=" + s.about);
  return t;
}

std::string bundleData(const Snapshot& s) {
  const std::string summary = envelope(summaryData(s));
  // The export is enveloped here and built a second time, through wrappedReply below, for
  // diagnostics/control-console.json.
  const std::string exportJson = envelope(exportData(s));
  // The bundle's diagnostic-report.txt holds this summary text, not reportText.
  const std::string details = bundleSummaryText(s, summary, exportJson);

  core::JsonWriter manifestFile;
  manifestFile.beginObject()
      .field("bundleVersion", "control-console.bundle.v1")
      .field("generatedAt", s.generatedAt)
      .field("buildId", s.buildId)
      .field("version", s.version)
      .endObject();
  const std::string diagnosticsReply = wrappedReply("diagnostics", exportData(s));
  // Cuts the 32 KiB report tail down to 16 KiB, again starting at a line start.
  const std::string logTail = tailAtLineStart(s.logText, kBundleLogTailBytes);
  const std::string recentErrors = recentErrorsJson(s);
  const std::string recentEvents = recentEventsJson(s);

  // Pointers into locals and the snapshot, all alive until the loop below has copied their
  // contents; there are 20 entries, reported as fileCount.
  const std::pair<const char*, const std::string*> files[] = {
      {"manifest.json", &manifestFile.str()},
      {"diagnostic-report.txt", &details},
      {"status/control-console-status.json", &s.consoleStatus},
      {"health/api-health-response.json", &s.healthReply},
      {"health/self-check.json", &s.selfCheckReply},
      {"about/about.json", &s.about},
      {"version/version.json", &s.versionReply},
      {"baseline/system-baseline.json", &s.baseline},
      {"process/process-info.json", &s.processInfo},
      {"config/zazidarore.config.json", &s.redactedConfig},
      {"config/zazidarore-native.ini", &s.iniText},
      {"logs/zazidarore-native.log", &logTail},
      {"logs/installer-latest.log", &s.installerLog},
      {"events/recent-errors.json", &recentErrors},
      {"events/recent-events.json", &recentEvents},
      {"diagnostics/control-console.json", &diagnosticsReply},
      {"diagnostics/control-console-export.json", &exportJson},
      {"diagnostics/control-console-summary.json", &summary},
      {"diagnostics/control-console-issues.json", &s.issues},
      {"diagnostics/control-console-actions.json", &s.actions},
  };

  core::JsonWriter w;
  w.beginObject().key("manifest").beginObject();
  w.field("bundleVersion", "control-console.bundle.v1")
      .field("generatedAt", s.generatedAt)
      .field("productName", "塔维克资产管理")
      .field("version", s.version)
      .field("buildId", s.buildId)
      .field("webPort", static_cast<std::int64_t>(s.ini.webPort))
      .field("traySocketPort", static_cast<std::int64_t>(s.ini.traySocketPort))
      .field("fileCount", static_cast<std::int64_t>(std::size(files)));
  w.endObject();
  w.key("report").beginObject();
  w.field("summary", "诊断包已生成，包含系统、服务、配置、版本、日志与事件快照。").field("details", details);
  w.endObject();
  w.key("files").beginArray();
  for (const auto& [path, content] : files) {
    // Each file's content is written as a JSON string, so JSON inside it is escaped once more.
    w.beginObject().field("path", path).field("content", *content).endObject();
  }
  w.endArray().endObject();
  return w.take();
}

// Every reply leaves through here, so no builder can forget the secrets.
std::string redacted(std::string text, const Snapshot& s) {
  return redactSecrets(std::move(text), s.config.sharedSecret, s.config.adminPassword);
}

http::HttpResponse jsonReply(const std::string& body, const Snapshot& s) {
  http::HttpResponse response;
  // Only the body is set; the other fields keep HttpResponse's defaults.
  response.body = redacted(body, s);
  return response;
}

}  // namespace

std::string redactSecrets(std::string text, const std::string& sharedSecret,
                          const std::string& adminPassword) {
  // Inside JSON strings a secret reads escaped, and escaped twice inside a bundle file's content.
  std::vector<std::string> forms;
  for (const std::string* secret : {&sharedSecret, &adminPassword}) {
    // Empty secrets are skipped, so with both empty the text comes back unchanged.
    if (secret->empty()) continue;
    const std::string once = core::jsonEscape(*secret);
    for (std::string form : {*secret, once, core::jsonEscape(once)})
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  }
  if (forms.empty()) return text;
  // Longest first, in one pass, so that no replacement is matched again.
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = std::string_view(text).substr(at);
    const auto match =
        std::find_if(forms.begin(), forms.end(), [&](const std::string& f) { return rest.starts_with(f); });
    // When no form starts here, one byte is copied and the scan moves on.
    if (match == forms.end()) {
      out.push_back(text[at++]);
      continue;
    }
    // A raw form can be a prefix of its escaped form; trying the longer form first replaces the
    // escaped secret whole instead of leaving its tail behind.
    out.append(core::kRedacted);
    at += match->size();
  }
  return out;
}

std::string tailAtLineStart(std::string_view text, std::size_t maxBytes) {
  // Text that fits is returned whole.
  if (text.size() <= maxBytes) return std::string(text);
  const std::size_t from = text.size() - maxBytes;
  // When the byte before the cut is a newline, the cut already starts a line.
  if (text[from - 1] == '\n') return std::string(text.substr(from));
  // Otherwise the partial line is skipped: "ab\ncdef" with maxBytes 5 cuts at 2, finds the newline
  // there and returns "cdef"; when no newline follows the cut, the result is "".
  const std::size_t newline = text.find('\n', from);
  if (newline == std::string_view::npos) return {};
  return std::string(text.substr(newline + 1));
}

http::HttpResponse getSummary(const http::RequestContext&) {
  // Every handler takes its own fresh snapshot and passes its body through redaction.
  const Snapshot s = takeSnapshot();
  return jsonReply(envelope(summaryData(s)), s);
}

http::HttpResponse getDiagnostics(const http::RequestContext&) {
  const Snapshot s = takeSnapshot();
  return jsonReply(wrappedReply("diagnostics", exportData(s)), s);
}

http::HttpResponse getBundle(const http::RequestContext&) {
  const Snapshot s = takeSnapshot();
  return jsonReply(envelope(bundleData(s)), s);
}

http::HttpResponse getReport(const http::RequestContext&) {
  const Snapshot s = takeSnapshot();
  http::HttpResponse response;
  response.contentType = "text/plain; charset=utf-8";
  // Redaction runs on the finished report text; the download name carries localDate().
  response.body = redacted(reportText(s), s);
  response.fileName = "zazidarore-diagnostics-report-" + localDate() + ".txt";
  return response;
}

http::HttpResponse exportDiagnostics(const http::RequestContext&) {
  const Snapshot s = takeSnapshot();
  // jsonReply redacts the body before the download name is added.
  http::HttpResponse response = jsonReply(envelope(exportData(s)), s);
  response.fileName = "zazidarore-diagnostics-" + localDate() + ".json";
  return response;
}

}  // namespace diagnostics
