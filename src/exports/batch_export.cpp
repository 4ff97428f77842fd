#include "exports/batch_export.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "campaigns/package_format.h"
#include "collected/asset_views.h"
#include "collected/field_dictionary.h"
#include "exports/csv.h"
#include "http/envelope.h"
#include "storage/database.h"

namespace exports {
namespace {

constexpr const char* kSummaryHeader =
    "批次名称,批次编码,公司,导出范围,冻结人数,已采集,未采集,异常数,导出条目数,创建时间\r\n";
constexpr const char* kDetailHeader =
    "工号,姓名,公司,部门,状态,最近采集时间,提交次数,设备数量,异常标记,资产编号,计算机名\r\n";

struct Batch {
  std::string name;
  std::string code;
  std::string companyName;
  std::string createdAt;
};

// What the batch's snapshots say of one planned person.
struct Progress {
  std::int64_t submissions = 0;
  std::int64_t devices = 0;
  std::optional<std::string> lastCollectedAt;
  std::optional<std::string> assetNo;       // of the latest snapshot's asset
  std::optional<std::string> computerName;  // of the latest snapshot's asset
};

struct PlannedPerson {
  std::optional<std::int64_t> personId;
  std::optional<std::string> employeeNo;
  std::optional<std::string> name;
  std::optional<std::string> companyName;
  std::optional<std::string> departmentName;
};

const char* scopeLabel(const std::string& scope) {
  if (scope == "all") return "采集明细";
  if (scope == "abnormal") return "异常名单";
  return "未采集名单";
}

const char* abnormalityMark(const Progress& p) {
  const bool repeated = p.submissions >= 2;
  const bool severalDevices = p.devices >= 2;
  if (repeated && severalDevices) return "重复采集 / 多设备";
  if (repeated) return "重复采集";
  if (severalDevices) return "多设备";
  return "";
}

std::optional<Batch> findBatch(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(
      "SELECT b.batch_name, b.batch_code, COALESCE(o.name, ''), b.created_at FROM collection_batches b "
      "LEFT JOIN organizations o ON o.id = b.organization_id WHERE b.id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return Batch{q.text(0), q.text(1), q.text(2), q.text(3)};
}

// Submissions are the person's snapshots in the batch. Devices are the computers behind them together with
// the collected computers the person holds (the asset views' rule: collection count above 0, no host link,
// not a monitor), so one submission from a person who also holds another computer counts two devices.
std::map<std::int64_t, Progress> progressByPerson(storage::Db& db, std::int64_t batchId) {
  std::map<std::int64_t, Progress> progress;
  std::map<std::int64_t, std::set<std::int64_t>> devices;
  auto counts = db.prepare(
      "SELECT person_id, COUNT(*), MAX(collected_at) FROM collection_snapshots "
      "WHERE batch_id = ? AND person_id IS NOT NULL GROUP BY person_id");
  counts.bind(1, batchId);
  while (counts.next()) {
    Progress& p = progress[counts.int64(0)];
    p.submissions = counts.int64(1);
    p.lastCollectedAt = counts.optionalText(2);
  }
  std::string held =
      "SELECT person_id, asset_id FROM collection_snapshots WHERE batch_id = ?1 AND person_id IS NOT NULL "
      "AND asset_id IS NOT NULL UNION SELECT assigned_person_id, id FROM assets WHERE assigned_person_id IN "
      "(SELECT person_id FROM collection_plan_items WHERE batch_id = ?1) AND collection_count > 0 AND "
      "linked_host_asset_id IS NULL AND COALESCE(category_name, '') <> '";
  held += collected::kMonitorCategory;
  held += "'";
  auto computers = db.prepare(held);
  computers.bind(1, batchId);
  while (computers.next()) devices[computers.int64(0)].insert(computers.int64(1));
  for (const auto& [personId, assets] : devices)
    progress[personId].devices = static_cast<std::int64_t>(assets.size());
  // The first row per person is the latest snapshot.
  auto latest = db.prepare(
      "SELECT s.person_id, a.asset_no, a.computer_name FROM collection_snapshots s "
      "LEFT JOIN assets a ON a.id = s.asset_id WHERE s.batch_id = ? AND s.person_id IS NOT NULL "
      "ORDER BY s.person_id, s.collected_at DESC, s.id DESC");
  latest.bind(1, batchId);
  std::optional<std::int64_t> previous;
  while (latest.next()) {
    const std::int64_t personId = latest.int64(0);
    if (previous == personId) continue;
    previous = personId;
    Progress& p = progress[personId];
    p.assetNo = latest.optionalText(1);
    p.computerName = latest.optionalText(2);
  }
  return progress;
}

std::vector<PlannedPerson> plannedPeople(storage::Db& db, std::int64_t batchId) {
  std::vector<PlannedPerson> people;
  auto q = db.prepare(
      "SELECT person_id, employee_no, person_name, frozen_organization_name, frozen_department_name "
      "FROM collection_plan_items WHERE batch_id = ? ORDER BY id");
  q.bind(1, batchId);
  while (q.next()) {
    people.push_back(
        {q.optionalInt64(0), q.optionalText(1), q.optionalText(2), q.optionalText(3), q.optionalText(4)});
  }
  return people;
}

}  // namespace

std::string normalizedScope(std::string_view requested) {
  const std::string scope = collected::trimText(requested);
  return scope == "all" || scope == "abnormal" ? scope : "pending";
}

http::HttpResponse exportBatch(const http::RequestContext& ctx) {
  const std::int64_t batchId = ctx.id();
  const std::string scope = normalizedScope(ctx.request.queryValue("scope").value_or(""));
  std::optional<Batch> batch;
  std::vector<PlannedPerson> people;
  std::map<std::int64_t, Progress> progress;
  storage::withDb([&](storage::Db& db) {
    batch = findBatch(db, batchId);
    if (!batch) return;
    people = plannedPeople(db, batchId);
    progress = progressByPerson(db, batchId);
  });
  // No other route takes this path, so an unknown batch ends where an unknown path does.
  if (!batch) return http::notFoundJson();

  std::int64_t collected = 0;
  std::int64_t abnormal = 0;
  std::int64_t written = 0;
  std::string details = kDetailHeader;
  static const Progress kNothing;
  for (const auto& person : people) {
    const auto found = person.personId ? progress.find(*person.personId) : progress.end();
    const Progress& p = found == progress.end() ? kNothing : found->second;
    const bool isCollected = p.submissions >= 1;
    const bool isAbnormal = p.submissions >= 2 || p.devices >= 2;
    collected += isCollected ? 1 : 0;
    abnormal += isAbnormal ? 1 : 0;
    if (scope == "pending" && isCollected) continue;
    if (scope == "abnormal" && !isAbnormal) continue;
    ++written;
    CsvRecord(details)
        .text(person.employeeNo)
        .text(person.name)
        .text(person.companyName)
        .text(person.departmentName)
        .text(isCollected ? "已采集" : "未采集")
        .text(p.lastCollectedAt)
        .count(p.submissions)
        .count(p.devices)
        .text(abnormalityMark(p))
        .text(p.assetNo)
        .text(p.computerName)
        .end();
  }

  http::HttpResponse response;
  response.contentType = "text/csv; charset=utf-8";
  response.body = kSummaryHeader;
  const auto planned = static_cast<std::int64_t>(people.size());
  CsvRecord(response.body)
      .text(batch->name)
      .text(batch->code)
      .text(batch->companyName)
      .text(scopeLabel(scope))
      .count(planned)
      .count(collected)
      .count(planned - collected)
      .count(abnormal)
      .count(written)
      .text(batch->createdAt)
      .end();
  response.body += "\r\n";
  response.body += details;
  const std::string codePart = batch->code.empty() ? std::to_string(batchId) : batch->code;
  response.fileName = "zazidarore-batch-" + scope + "-" + campaigns::safeFileNamePart(codePart) + ".csv";
  return response;
}

}  // namespace exports
