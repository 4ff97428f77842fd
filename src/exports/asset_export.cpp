/*
 * Streams the asset list as a CSV download in chunks. exportAssets fixes the asset ids and their
 * order under one lock, then gives the response a chunk callback bound to a shared AssetStream.
 * Each call of produce writes the header once and then up to 500 rows, fetched with one query
 * under a fresh lock. Rows come out in the order of the id list, whatever order the query returns
 * them in, and an asset no longer found when its chunk is read is skipped.
 */
#include "exports/asset_export.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collected/asset_views.h"
#include "collected/field_dictionary.h"
#include "exports/csv.h"
#include "storage/database.h"

namespace exports {
namespace {

constexpr std::size_t kChunkSize = 500;

constexpr const char* kHeader =
    "资产编号,计算机名,序列号,品牌,型号,状态,最近采集,采集次数,工号,员工姓名,组织,部门,批次编码,批次名称,"
    "发布令牌ID,计划状态,采集来源,异常来源,采集器版本,Runtime版本,操作系统,CPU,内存,磁盘,网络,DeviceKey\r\n";

// One row per asset of the chunk. The holder conflict follows the asset views' rule: the holder holds two or
// more collected computers (collection count above 0, no host link, not a monitor).
std::string chunkQuery() {
  // The column order matters: the row writers read by position, 0 being the asset id, 15 to 18 the
  // latest snapshot's release token, batch, person and hand-typed name, 27 the conflict flag and
  // 28 the assigned person id.
  std::string sql =
      "SELECT a.id, a.asset_no, a.computer_name, a.serial_number, a.vendor, a.model, a.status, "
      "a.last_collected_at, a.collection_count, p.employee_no, a.assigned_person_name, "
      "a.assigned_organization_name, a.assigned_department_name, b.batch_code, b.batch_name, "
      "s.release_token_id, s.batch_id, s.person_id, s.manual_person_name, s.collector_version, "
      "s.runtime_version, h.operating_system, h.cpu, h.memory, h.disk, h.network, "
      "(SELECT e.device_key FROM device_endpoints e WHERE e.asset_id = a.id ORDER BY e.id DESC LIMIT 1), "
      "a.assigned_person_id IS NOT NULL AND (SELECT COUNT(*) FROM assets c WHERE "
      "c.assigned_person_id = a.assigned_person_id AND c.collection_count > 0 AND "
      "c.linked_host_asset_id IS NULL AND COALESCE(c.category_name, '') <> '";
  sql += collected::kMonitorCategory;
  sql +=
      "') >= 2, a.assigned_person_id "
      "FROM assets a LEFT JOIN people p ON p.id = a.assigned_person_id "
      "LEFT JOIN collection_snapshots s ON s.id = (SELECT id FROM collection_snapshots WHERE asset_id = a.id "
      "ORDER BY collected_at DESC, id DESC LIMIT 1) "
      "LEFT JOIN collection_batches b ON b.id = s.batch_id "
      "LEFT JOIN hardware_projections h ON h.asset_id = a.id "
      "WHERE a.id IN (SELECT value FROM json_each(?))";
  return sql;
}

bool namesPersonByHand(const storage::Statement& q) {
  // Column 18 is the snapshot's hand-typed person name; blank after trimming counts as none.
  return !collected::trimText(q.text(18)).empty();
}

const char* collectionSource(const storage::Statement& q) {
  // Checked in this order: a release token wins over a batch, which wins over any person binding;
  // a snapshot with none of them, or no snapshot at all, falls to the last label.
  if (!q.isNull(15)) return "公开链接";
  if (!q.isNull(16)) return "批次绑定";
  if (namesPersonByHand(q) || !q.isNull(17)) return "人工绑定";
  return "设备直传";
}

// The asset's abnormal flags, as the asset views give them, in their order of precedence.
const char* abnormalitySource(const storage::Statement& q) {
  if (q.int64(27) != 0) return "多设备人员";
  // Column 28 null means the asset has no assigned person, so only a hand-typed name without an
  // assignment is flagged here.
  if (q.isNull(28) && namesPersonByHand(q)) return "手工姓名待核对";
  return "";
}

std::string recordOf(const storage::Statement& q) {
  std::string line;
  CsvRecord record(line);
  // Columns 1 to 7 fill the first seven header cells; column 0, the id, is only the key for
  // reordering and is not written.
  for (int column = 1; column <= 7; ++column) record.text(q.optionalText(column));
  record.count(q.int64(8));
  for (int column = 9; column <= 14; ++column) record.text(q.optionalText(column));
  record.text(q.isNull(15) ? std::string() : std::to_string(q.int64(15)));
  // A snapshot with a batch id counts as collected within a plan; no batch, or no snapshot, counts
  // as unplanned.
  record.text(q.isNull(16) ? "非计划采集" : "计划内已采集");
  record.text(collectionSource(q));
  record.text(abnormalitySource(q));
  // Columns 19 to 26 fill the last eight header cells, ending with the newest endpoint's device
  // key.
  for (int column = 19; column <= 26; ++column) record.text(q.optionalText(column));
  record.end();
  return line;
}

// The download's state between chunks.
struct AssetStream {
  std::vector<std::int64_t> ids;  // in list order, fixed at the start
  std::size_t next = 0;
  bool headerWritten = false;

  bool produce(std::string& out) {
    if (!headerWritten) {
      out += kHeader;
      headerWritten = true;
    }
    // Example with 1200 ids: calls write 0–500 and 500–1000 answering true, then 1000–1200
    // answering false. With no ids the first call writes only the header and answers false.
    const std::size_t end = std::min(ids.size(), next + kChunkSize);
    if (next < end) appendChunk(out, end);
    next = end;
    return next < ids.size();
  }

  void appendChunk(std::string& out, std::size_t end) {
    // The chunk's ids are bound as one JSON array text, which the query expands with json_each.
    std::string list = "[";
    for (std::size_t i = next; i < end; ++i) {
      if (i > next) list += ',';
      list += std::to_string(ids[i]);
    }
    list += ']';
    std::map<std::int64_t, std::string> records;
    // The lock is held for one chunk at a time, not for the whole download, so edits between
    // chunks can show in later rows.
    storage::withDb([&](storage::Db& db) {
      // The SQL text is built once and reused through the statement cache for every chunk of every
      // download.
      static const std::string kSql = chunkQuery();
      auto q = db.cached(kSql);
      q.bind(1, list);
      while (q.next()) records.emplace(q.int64(0), recordOf(q));
      if (q.failed()) throw std::runtime_error("asset export: " + q.error());
    });
    // Walks the fixed id list rather than the map, so rows keep the list order; the map itself is
    // ordered by id.
    for (std::size_t i = next; i < end; ++i) {
      const auto found = records.find(ids[i]);
      if (found != records.end()) out += found->second;
    }
  }
};

}  // namespace

http::HttpResponse exportAssets(const http::RequestContext& /*ctx*/) {
  auto stream = std::make_shared<AssetStream>();
  storage::withDb([&](storage::Db& db) {
    // Assets never collected sort after all collected ones, and equal times fall back to the
    // newest id first.
    auto q = db.prepare("SELECT id FROM assets ORDER BY COALESCE(last_collected_at, '') DESC, id DESC");
    while (q.next()) stream->ids.push_back(q.int64(0));
    if (q.failed()) throw std::runtime_error("asset export: " + q.error());
  });
  http::HttpResponse response;
  response.contentType = "text/csv; charset=utf-8";
  response.fileName = "zazidarore-assets.csv";
  // The callback owns a share of the stream, so its state lives as long as the response keeps
  // calling it.
  response.bodyChunks = [stream](std::string& out) { return stream->produce(out); };
  return response;
}

}  // namespace exports
