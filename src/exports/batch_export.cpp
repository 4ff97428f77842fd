/*
 * Builds the CSV for one collection batch. The batch row and its plan progress are read in a
 * single locked call. The counts and the detail text are then built outside the lock, and the
 * summary record is written ahead of the details. The counts cover every planned person, while the
 * detail records and the written count follow the scope.
 */
#include "exports/batch_export.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "campaigns/batches.h"
#include "campaigns/package_format.h"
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

// Any scope other than "all" or "abnormal" gets the pending label, matching what normalizedScope
// falls back to.
const char* scopeLabel(const std::string& scope) {
  if (scope == "all") return "采集明细";
  if (scope == "abnormal") return "异常名单";
  return "未采集名单";
}

// Two or more submissions mark a repeat, and two or more devices mark several devices. For
// example, 3 submissions on 1 device give only the repeat mark, and 1 submission on 1 device gives
// an empty cell.
const char* abnormalityMark(const campaigns::PlannedProgress& p) {
  const bool repeated = p.submissions >= 2;
  const bool severalDevices = p.devices >= 2;
  if (repeated && severalDevices) return "重复采集 / 多设备";
  if (repeated) return "重复采集";
  if (severalDevices) return "多设备";
  return "";
}

std::optional<Batch> findBatch(storage::Db& db, std::int64_t id) {
  // The LEFT JOIN keeps a batch that has no organization; its company cell is then empty.
  auto q = db.prepare(
      "SELECT b.batch_name, b.batch_code, COALESCE(o.name, ''), b.created_at FROM collection_batches b "
      "LEFT JOIN organizations o ON o.id = b.organization_id WHERE b.id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return Batch{q.text(0), q.text(1), q.text(2), q.text(3)};
}

}  // namespace

std::string normalizedScope(std::string_view requested) {
  const std::string scope = collected::trimText(requested);
  // Matching is exact after trimming, so " abnormal " gives "abnormal", while "ALL" or an empty
  // value gives "pending".
  return scope == "all" || scope == "abnormal" ? scope : "pending";
}

http::HttpResponse exportBatch(const http::RequestContext& ctx) {
  const std::int64_t batchId = ctx.id();
  const std::string scope = normalizedScope(ctx.request.queryValue("scope").value_or(""));
  std::optional<Batch> batch;
  std::vector<campaigns::PlannedProgress> people;
  storage::withDb([&](storage::Db& db) {
    batch = findBatch(db, batchId);
    if (!batch) return;
    // The plan is read only for a batch that exists, inside the same lock as the batch row.
    people = campaigns::planProgress(db, batchId);
  });
  // No other route takes this path, so an unknown batch ends where an unknown path does.
  if (!batch) return http::notFoundJson();

  std::int64_t collected = 0;
  std::int64_t abnormal = 0;
  std::int64_t written = 0;
  std::string details = kDetailHeader;
  // Take a batch of 10 planned, 6 collected and 2 abnormal, with scope "pending". All 10 people
  // feed the counts, but only the 4 not collected are written as details.
  for (const auto& p : people) {
    collected += p.collected ? 1 : 0;
    abnormal += p.abnormal ? 1 : 0;
    if (scope == "pending" && p.collected) continue;
    if (scope == "abnormal" && !p.abnormal) continue;
    ++written;
    CsvRecord(details)
        .text(p.employeeNo)
        .text(p.name)
        .text(p.companyName)
        .text(p.departmentName)
        .text(p.collected ? "已采集" : "未采集")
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
  // A blank line separates the summary record from the detail header.
  response.body += "\r\n";
  response.body += details;
  // A batch without a code is named by its id; batch 42 in scope "pending" gives
  // "zazidarore-batch-pending-42.csv".
  const std::string codePart = batch->code.empty() ? std::to_string(batchId) : batch->code;
  response.fileName = "zazidarore-batch-" + scope + "-" + campaigns::safeFileNamePart(codePart) + ".csv";
  return response;
}

}  // namespace exports
