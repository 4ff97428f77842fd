/*
 * Builds the control console's JSON views from an `ops::RuntimeStatus` reading: the component
 * list, the issues that apply, the environment, the action descriptors and a health summary. Each
 * component and issue is a table row holding both its healthy and unhealthy texts, and one boolean
 * from the status picks which are written. `consoleStatusJson` reads the status once and passes it
 * to every writer so all sections agree, while `issuesJson` and `actionDescriptorsJson` each take
 * their own reading. The environment section reads the ini settings, the runtime config, the
 * service-hosted flag and /etc/os-release on each call.
 */
#include "console/console_status.h"

#include <filesystem>
#include <sstream>

#include "core/build_info.h"
#include "core/config.h"
#include "core/json.h"
#include "core/state.h"
#include "ops/runtime_status.h"
#include "platform/fs.h"
#include "platform/time.h"

namespace console {
namespace {

// One status component: `ok` selects the ...Ok member of each pair, otherwise the ...Not one; a
// healthy component always reports severity "success", so only the unhealthy severity is stored.
struct Component {
  const char* key;
  const char* name;
  const char* category;
  bool ok;
  const char* stateOk;
  const char* stateNot;
  const char* severityNot;
  const char* reasonOk;
  const char* reasonNot;
  const char* messageOk;
  const char* messageNot;
  std::initializer_list<const char*> actions;
};

void writeStrings(core::JsonWriter& w, std::initializer_list<const char*> items) {
  w.beginArray();
  for (const char* item : items) w.value(item);
  w.endArray();
}

// Empty text becomes JSON null rather than an empty string.
void writeOptionalText(core::JsonWriter& w, const std::string& text) {
  if (text.empty()) {
    w.null();
  } else {
    w.value(text);
  }
}

// The collector publication is left out: without it the summary stays "healthy" and only a warning
// issue and a degraded component show it.
bool healthy(const ops::RuntimeStatus& s) {
  return s.webListening && s.databaseConnected;
}

void writeComponents(core::JsonWriter& w, const ops::RuntimeStatus& s) {
  // The admin entry and the native service both follow `webListening`, so they turn bad together,
  // as "error" and "warning" respectively.
  const Component components[] = {
      {"admin-entry",
       "管理端入口",
       "entry",
       s.webListening,
       "ready",
       "blocked",
       "error",
       "ADMIN_ENTRY_OK",
       "ADMIN_ENTRY_UNREACHABLE",
       "管理端入口可访问",
       "管理端入口不可访问",
       {"open-admin", "refresh-status"}},
      {"native-service",
       "本地服务",
       "service",
       s.webListening,
       "ready",
       "degraded",
       "warning",
       "NATIVE_SERVICE_OK",
       "NATIVE_SERVICE_DEGRADED",
       "本地服务正在提供 HTTP 能力",
       "本地服务未能完整提供 HTTP 能力",
       {"refresh-status", "export-diagnostics"}},
      {"database",
       "数据存储",
       "storage",
       s.databaseConnected,
       "ready",
       "blocked",
       "error",
       "DATABASE_OK",
       "DATABASE_UNAVAILABLE",
       "SQLite 数据层可访问",
       "SQLite 数据层不可访问",
       {"export-diagnostics"}},
      {"collector-entry",
       "采集入口",
       "distribution",
       s.collectorPublished,
       "ready",
       "degraded",
       "warning",
       "COLLECTOR_ENTRY_READY",
       "COLLECTOR_PUBLICATION_MISSING",
       "采集下载入口已生成",
       "采集下载入口未就绪",
       {"refresh-status", "export-diagnostics"}},
  };
  w.beginArray();
  for (const Component& c : components) {
    w.beginObject();
    w.field("componentKey", c.key).field("componentName", c.name).field("category", c.category);
    w.field("state", c.ok ? c.stateOk : c.stateNot);
    w.field("severity", c.ok ? "success" : c.severityNot);
    w.field("reasonCode", c.ok ? c.reasonOk : c.reasonNot);
    w.field("message", c.ok ? c.messageOk : c.messageNot);
    w.key("details").beginObject();
    const std::string key = c.key;
    // Details are chosen by comparing the key; the final branch takes every key not named above,
    // so a new component needs its own branch or it is written with a `downloadUrl`.
    if (key == "admin-entry") {
      w.key("url");
      writeOptionalText(w, s.adminUrl);
    } else if (key == "native-service") {
      w.field("port", static_cast<std::int64_t>(s.webPort));
    } else if (key == "database") {
      w.field("databasePath", s.databasePath);
    } else {
      w.key("downloadUrl");
      writeOptionalText(w, s.downloadUrl);
    }
    w.endObject();
    w.key("actions");
    writeStrings(w, c.actions);
    w.endObject();
  }
  w.endArray();
}

struct Issue {
  const char* id;
  const char* type;
  const char* severity;
  const char* title;
  const char* message;
  const char* impact;
  const char* reasonCode;
  std::initializer_list<const char*> related;
  std::initializer_list<const char*> suggested;
};

void writeIssues(core::JsonWriter& w, const ops::RuntimeStatus& s) {
  const Issue issues[] = {
      {"admin-entry-unreachable",
       "entry-unreachable",
       "error",
       "管理端入口不可访问",
       "当前管理端入口未能通过本机运行态检查。",
       "无法进入管理后台",
       "ADMIN_ENTRY_UNREACHABLE",
       {"admin-entry", "native-service"},
       {"refresh-status", "export-diagnostics"}},
      {"database-unavailable",
       "database-unavailable",
       "error",
       "数据库不可用",
       "当前 SQLite 数据层未通过运行态检查。",
       "业务数据无法正常读写",
       "DATABASE_UNAVAILABLE",
       {"database", "native-service"},
       {"export-diagnostics"}},
      {"collector-publication-missing",
       "distribution-unavailable",
       "warning",
       "采集入口未就绪",
       "当前采集包发布物未通过运行态检查。",
       "公开采集下载可能不可用",
       "COLLECTOR_PUBLICATION_MISSING",
       {"collector-entry"},
       {"refresh-status", "export-diagnostics"}},
  };
  // Matched to `issues` by index, so both arrays must keep the same order and length; each issue
  // is written only while its flag is true.
  const bool applies[] = {!s.webListening, !s.databaseConnected, !s.collectorPublished};
  w.beginArray();
  for (std::size_t i = 0; i < std::size(issues); ++i) {
    if (!applies[i]) continue;
    const Issue& issue = issues[i];
    w.beginObject();
    w.field("issueId", issue.id).field("issueType", issue.type).field("severity", issue.severity);
    w.field("title", issue.title).field("message", issue.message).field("impact", issue.impact);
    w.field("reasonCode", issue.reasonCode);
    w.key("relatedComponents");
    writeStrings(w, issue.related);
    w.key("suggestedActions");
    writeStrings(w, issue.suggested);
    w.field("autoFixAvailable", false);
    w.endObject();
  }
  w.endArray();
}

void writeActions(core::JsonWriter& w, const ops::RuntimeStatus& s) {
  struct Descriptor {
    const char* key;
    const char* name;
    const char* category;
    const char* risk;
    bool enabled;
    const char* disabledReason;
  };
  // Only "open-admin" can be disabled, when the web server is not listening; an enabled action
  // always writes an empty `disabledReason`.
  const Descriptor descriptors[] = {
      {"refresh-status", "刷新状态", "control", "low", true, ""},
      {"open-admin", "打开管理端", "navigation", "low", s.webListening, "管理端入口不可访问"},
      {"export-diagnostics", "导出诊断", "diagnostics", "medium", true, ""},
  };
  w.beginArray();
  for (const Descriptor& d : descriptors) {
    w.beginObject();
    w.field("actionKey", d.key).field("actionName", d.name).field("actionCategory", d.category);
    w.field("riskLevel", d.risk).field("requiresConfirmation", false).field("enabled", d.enabled);
    w.field("disabledReason", d.enabled ? "" : d.disabledReason);
    w.endObject();
  }
  w.endArray();
}

// A graphical session can be started here when a desktop session type is installed.
bool desktopInstalled() {
  namespace fs = std::filesystem;
  // A folder counts only when it is a directory, has an entry, and neither check set the error
  // code; a missing or unreadable folder leaves the decision to the other one.
  for (const char* folder : {"/usr/share/xsessions", "/usr/share/wayland-sessions"}) {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && !fs::is_empty(folder, ec) && !ec) return true;
  }
  return false;
}

void writeEnvironment(core::JsonWriter& w) {
  const core::NativeIniSettings settings = core::currentNativeIniSettings();
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const bool serviceHosted = core::serviceHostedFlag().load();
  const auto osRelease = platform::readFile("/etc/os-release");
  // Falls back to "Linux" when os-release cannot be read or yields an empty PRETTY_NAME.
  std::string osVersion = osRelease ? osReleasePrettyName(*osRelease) : "";
  if (osVersion.empty()) osVersion = "Linux";
  w.beginObject();
  w.field("osFamily", "linux");
  w.field("osVersion", osVersion);
  w.field("installationMode", "unknown");
  w.field("desktopExperience", desktopInstalled());
  // Console mode is started by an operator at a terminal; the service runs without one.
  w.field("interactiveSession", !serviceHosted);
  w.field("controlEntryMode", "service-api");
  w.field("serviceHosted", serviceHosted);
  w.field("webPort", static_cast<std::int64_t>(settings.webPort));
  w.field("traySocketPort", static_cast<std::int64_t>(settings.traySocketPort));
  w.key("publicBaseUrl");
  writeOptionalText(w, config.publicBaseUrl);
  w.endObject();
}

}  // namespace

std::string osReleasePrettyName(const std::string& osReleaseText) {
  std::istringstream lines(osReleaseText);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME="; trailing CR and spaces are then stripped so CRLF files
    // read the same.
    std::string value = line.substr(12);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    // One pair of matching quotes is removed: `PRETTY_NAME="Example OS"` gives `Example OS`, while
    // `"Example OS'` keeps both quotes and a lone `"` stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

std::string environmentJson() {
  core::JsonWriter w;
  writeEnvironment(w);
  return w.take();
}

std::string aboutJson() {
  core::JsonWriter w;
  w.beginObject();
  w.field("productName", "塔维克资产管理");
  w.field("productDescription",
          "ZazidArore 是面向本地 Windows "
          "环境的资产管理与运行控制台，提供服务状态、诊断导出、端口调整和数据恢复入口。");
  w.field("version", core::productVersion());
  w.field("buildId", core::buildId());
  w.key("buildCreatedAt");
  // Written as null when the build metadata has no value for this field.
  writeOptionalText(w, core::buildMetadataField("buildCreatedAt"));
  w.field("website", "https://tavik-asset.example.org/");
  w.field("docs", "https://tavik-asset.example.org/docs/");
  w.field("support", "https://tavik-asset.example.org/support/");
  w.field("contact", "support@tavik-asset.example.org");
  w.field("copyright", "© 塔维克资产管理项目");
  w.endObject();
  return w.take();
}

std::string issuesJson() {
  core::JsonWriter w;
  writeIssues(w, ops::runtimeStatus());
  return w.take();
}

std::string actionDescriptorsJson() {
  core::JsonWriter w;
  writeActions(w, ops::runtimeStatus());
  return w.take();
}

std::string consoleStatusJson() {
  const ops::RuntimeStatus s = ops::runtimeStatus();
  // Health needs only the web listener and the database; the same `now` stamps both `checkedAt`
  // and `generatedAt`.
  const bool ok = healthy(s);
  const std::string now = platform::utcNowIso();
  core::JsonWriter w;
  w.beginObject();
  w.key("summary").beginObject();
  w.field("overallState", ok ? "healthy" : "blocked");
  w.field("title", ok ? "系统运行正常" : "系统未进入健康态");
  w.field("message", ok ? "管理端、后端服务和数据库均已就绪。"
                        : "当前至少存在一个阻塞问题，建议优先查看问题与诊断信息。");
  w.field("severity", ok ? "success" : "error");
  w.field("checkedAt", now);
  w.endObject();
  // A healthy system recommends opening the admin entry; any other state recommends exporting
  // diagnostics.
  w.field("recommendedPrimaryAction", ok ? "open-admin" : "export-diagnostics");
  w.key("components");
  writeComponents(w, s);
  w.key("issues");
  writeIssues(w, s);
  w.key("environment");
  writeEnvironment(w);
  w.key("actions");
  writeActions(w, s);
  w.field("generatedAt", now);
  w.field("schemaVersion", "control-console.v1");
  w.endObject();
  return w.take();
}

}  // namespace console
