/*
 * Creates and lists collection batches and computes their collection progress. Creating a batch
 * validates the company and the selected departments and takes the active people in scope. It
 * inserts the batch and one frozen plan item per person in one transaction, then reads the batch
 * back as JSON. Progress comes from the CTEs built by progressSql, which mark each plan item
 * collected or abnormal. batchProgressCounts totals them per batch and planProgress lists them per
 * person. SyncCollectionBatchesForOrganization trims stored selections to active departments and
 * deactivates the batches of a company that is not active.
 */
#include "campaigns/batches.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>

#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "collected/asset_views.h"
#include "core/json.h"
#include "directory/common.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/text.h"
#include "platform/time.h"

namespace campaigns {
namespace {

// Column order is fixed: writeBatch reads 0 to 9 for the row, 10 for the plan item count and 11
// for tokens whose stored status is active or null. Callers append their own WHERE or ORDER BY.
constexpr const char* kBatchSelect =
    "SELECT b.id, b.organization_id, COALESCE(o.name, ''), b.batch_name, b.batch_code, b.status, "
    "COALESCE(b.selected_department_ids, '[]'), b.note, b.created_at, b.updated_at, "
    "(SELECT COUNT(*) FROM collection_plan_items p WHERE p.batch_id = b.id), "
    "(SELECT COUNT(*) FROM release_tokens rt WHERE rt.batch_id = b.id AND COALESCE(rt.status, 'active') = "
    "'active') "
    "FROM collection_batches b LEFT JOIN organizations o ON o.id = b.organization_id";

// The progress of every plan item: its batch and person, the person's submissions and devices in that batch,
// the latest collection time and the two marks. `scope` restricts every scan to one batch ("?1") or none.
std::string progressSql(std::string_view scope) {
  // scope is appended to every scan that filters by batch, so with " AND batch_id = ?1" one bound
  // parameter restricts all of them.
  std::string sql =
      "WITH plan AS (SELECT id, batch_id, person_id FROM collection_plan_items WHERE batch_id IS NOT NULL";
  sql += scope;
  sql +=
      "), submitted AS (SELECT batch_id, person_id, COUNT(*) AS submissions, MAX(collected_at) AS last_at "
      "FROM collection_snapshots WHERE batch_id IS NOT NULL AND person_id IS NOT NULL";
  sql += scope;
  sql +=
      " GROUP BY batch_id, person_id), devices AS (SELECT batch_id, person_id, COUNT(*) AS devices FROM ("
      "SELECT batch_id, person_id, asset_id FROM collection_snapshots WHERE batch_id IS NOT NULL AND "
      "person_id IS NOT NULL AND asset_id IS NOT NULL";
  sql += scope;
  // The UNION adds assets assigned to a planned person that have been collected, are not linked to
  // a host and are not in the monitor category. UNION drops duplicate (batch, person, asset) rows,
  // so an asset seen both in snapshots and by assignment counts once.
  sql +=
      " UNION SELECT plan.batch_id, a.assigned_person_id, a.id FROM plan JOIN assets a ON "
      "a.assigned_person_id = plan.person_id WHERE a.collection_count > 0 AND a.linked_host_asset_id IS NULL "
      "AND COALESCE(a.category_name, '') <> '";
  sql += collected::kMonitorCategory;
  // Example: one snapshot and two devices give collected 1 and abnormal 1; no snapshot but two
  // assigned assets give collected 0 and abnormal 1.
  sql +=
      "') GROUP BY batch_id, person_id), progress AS (SELECT plan.id AS plan_item_id, plan.batch_id, "
      "plan.person_id, COALESCE(s.submissions, 0) AS submissions, COALESCE(d.devices, 0) AS devices, "
      "s.last_at, COALESCE(s.submissions, 0) >= 1 AS collected, "
      "(COALESCE(s.submissions, 0) >= 2 OR COALESCE(d.devices, 0) >= 2) AS abnormal FROM plan "
      "LEFT JOIN submitted s ON s.batch_id = plan.batch_id AND s.person_id = plan.person_id "
      "LEFT JOIN devices d ON d.batch_id = plan.batch_id AND d.person_id = plan.person_id) ";
  return sql;
}

// The stored department list is parsed and rendered again, so it comes out in the rendered form,
// such as [3,5]. The three progress counts come from counts, not from the row.
void writeBatch(core::JsonWriter& w, const storage::Statement& q, const BatchProgressCounts& counts) {
  w.beginObject();
  w.field("id", q.int64(0));
  w.field("organizationId", q.int64(1));
  w.field("organizationName", q.text(2));
  w.field("batchName", q.text(3));
  w.field("batchCode", q.text(4));
  w.field("status", q.text(5));
  w.key("selectedDepartmentIds").raw(renderDepartmentIdList(ParseDepartmentIdList(q.text(6))));
  w.field("note", q.optionalText(7));
  w.field("plannedCount", q.int64(10));
  w.field("tokenCount", q.int64(11));
  w.field("createdAt", q.text(8));
  w.field("updatedAt", q.text(9));
  w.field("collectedCount", counts.collected);
  w.field("pendingCount", counts.pending);
  w.field("abnormalCount", counts.abnormal);
  w.endObject();
}

// A batch with no plan items has no progress row, so it falls back to a static default-constructed
// entry.
const BatchProgressCounts& countsOf(const std::map<std::int64_t, BatchProgressCounts>& counts,
                                    std::int64_t batchId) {
  static const BatchProgressCounts kNone;
  const auto it = counts.find(batchId);
  return it == counts.end() ? kNone : it->second;
}

// Progress for all batches is computed in one query before the row scan and matched by id; the
// newest batch comes first.
std::string batchListJson(storage::Db& db) {
  const auto counts = batchProgressCounts(db, std::nullopt);
  core::JsonWriter w;
  w.beginArray();
  auto q = db.prepare(std::string(kBatchSelect) + " ORDER BY b.id DESC");
  while (q.next()) writeBatch(w, q, countsOf(counts, q.int64(0)));
  w.endArray();
  return w.take();
}

// Progress is computed for this batch only; nullopt when the id is unknown.
std::optional<std::string> batchJson(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kBatchSelect) + " WHERE b.id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  core::JsonWriter w;
  writeBatch(w, q, countsOf(batchProgressCounts(db, id), id));
  return w.take();
}

// The body's list: an array of integers (a JSON text of one also works, as stored lists are read).
std::vector<std::int64_t> requestedDepartments(const http::JsonBody& body) {
  if (auto raw = body.raw("selectedDepartmentIds")) {
    if (auto text = body.string("selectedDepartmentIds")) return ParseDepartmentIdList(*text);
    // A non-string value such as [3,5] is parsed from its raw JSON text; an absent key gives an
    // empty list, which storeBatch treats as no department filter.
    return ParseDepartmentIdList(*raw);
  }
  return {};
}

// planned is the number of plan items inserted; json is the read-back batch, or null when that
// read fails.
struct CreatedBatch {
  std::int64_t id = 0;
  std::string code;
  std::size_t planned = 0;
  std::string json;
};

// Validation, the batch and its plan items, and the read-back, under one lock scope.
core::Result<CreatedBatch> storeBatch(std::int64_t organizationId, const std::string& batchName,
                                      const std::string& note, const std::vector<std::int64_t>& selected) {
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto company = directory::findCompany(db, organizationId);
  if (!company) return core::Status::refuse(404, "公司不存在");
  const auto departments = directory::listDepartments(db, organizationId);
  std::map<std::int64_t, const directory::DepartmentRecord*> byId;
  for (const auto& d : departments) byId[d.id] = &d;
  for (std::int64_t id : selected) {
    // Any selected id outside the company's departments refuses the whole request with 400.
    if (!byId.count(id)) return core::Status::refuse(400, "部分部门不属于当前公司");
  }

  std::vector<directory::PersonRecord> people;
  for (auto& person : directory::listPeople(db, {organizationId, std::nullopt, false})) {
    if (person.employmentStatus != "active") continue;
    // With a selection, only people whose primary department is listed directly are taken: child
    // departments are not expanded here, and people with no primary department are left out. With
    // an empty selection every active person is planned.
    if (!selected.empty() &&
        (!person.primaryDepartmentId ||
         std::find(selected.begin(), selected.end(), *person.primaryDepartmentId) == selected.end())) {
      continue;
    }
    people.push_back(std::move(person));
  }
  // Refused before any row is written, so no batch is created without plan items.
  if (people.empty()) return core::Status::refuse(400, "当前筛选条件下没有可纳入批次的在职员工");
  // Orders by employee number, with person id breaking ties, so plan items are inserted in that
  // order.
  std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) {
    return a.employeeNo != b.employeeNo ? a.employeeNo < b.employeeNo : a.id < b.id;
  });

  // The code is derived from the batch count read in this same guarded scope, before the insert.
  const std::string code = GenerateBatchCode(db);
  std::int64_t batchId = 0;
  std::string error;
  const bool stored = storage::runTransaction(
      db, storage::TxMode::Deferred,
      [&](storage::Db& tx, std::string& message) {
        auto insert = tx.prepare(
            "INSERT INTO collection_batches (organization_id, batch_name, batch_code, status, "
            "selected_department_ids, note) VALUES (?, ?, ?, 'active', ?, ?)");
        insert.bind(1, organizationId)
            .bind(2, batchName)
            .bind(3, code)
            .bind(4, renderDepartmentIdList(selected));
        // The note is bound as a present value even when it is empty after trimming.
        insert.bindOptional(5, std::optional<std::string>(note));
        if (!insert.run(&message)) return false;
        batchId = tx.lastInsertId();
        for (const auto& person : people) {
          auto item = tx.cached(
              "INSERT INTO collection_plan_items (batch_id, organization_id, frozen_department_id, "
              "person_id, "
              "employee_no, person_name, frozen_organization_name, frozen_department_name) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
          item.bind(1, batchId).bind(2, organizationId).bindOptional(3, person.primaryDepartmentId);
          item.bind(4, person.id).bind(5, person.employeeNo).bind(6, person.name).bind(7, company->name);
          // The department name is taken from the company's department list; a primary department
          // not found there leaves it null.
          std::optional<std::string> departmentName;
          if (person.primaryDepartmentId) {
            if (auto it = byId.find(*person.primaryDepartmentId); it != byId.end())
              departmentName = it->second->name;
          }
          item.bindOptional(8, departmentName);
          if (!item.run(&message)) return false;
        }
        return true;
      },
      &error);
  // Any failed insert returns false from the callback, so storeBatch reports no batch and the
  // error text goes into a 409 refusal.
  if (!stored) return core::Status::databaseFailure(409, error, "创建采集批次失败");
  return CreatedBatch{batchId, code, people.size(), batchJson(db, batchId).value_or("null")};
}

http::HttpResponse createBatch(const http::JsonBody& body) {
  // A value body.id rejects answers with its own status; an empty result is caught by the
  // required-field check below.
  const auto requestedOrganization = body.id("organizationId");
  if (!requestedOrganization) return http::refuse(requestedOrganization.status());
  const std::optional<std::int64_t> organizationId = *requestedOrganization;
  const std::string batchName = platform::trimmed(body.text("batchName"));
  const std::string note = platform::trimmed(body.text("note"));
  const std::vector<std::int64_t> selected = requestedDepartments(body);
  // Both checks run after trimming, so a name of only whitespace is refused.
  if (!organizationId || batchName.empty()) return http::failJson(400, "公司和批次名称必填");

  const auto outcome = storeBatch(*organizationId, batchName, note, selected);
  if (!outcome) return http::refuse(outcome.status());
  const CreatedBatch& created = *outcome;

  // The audit entry and the event are written only once the batch is stored; affectedCount is the
  // number of planned people.
  audit::AuditEntry entry;
  entry.domain = "collection";
  entry.action = "创建采集批次";
  entry.entityType = "collection_batch";
  entry.entityId = created.id;
  entry.entityName = batchName;
  entry.operatorName = audit::currentOperator();
  entry.batchId = created.id;
  entry.affectedCount = static_cast<std::int64_t>(created.planned);
  entry.detail = "批次编码：" + created.code + "\n计划采集人数：" + std::to_string(created.planned);
  audit::writeAuditEntry(entry);

  core::JsonWriter event;
  event.beginObject();
  event.field("eventType", "collection-batch-create");
  event.field("telemetryDomain", "collection");
  event.field("route", "/api/collection/batches");
  event.key("properties").beginObject();
  event.field("batchId", created.id)
      .field("batchCode", created.code)
      .field("organizationId", *organizationId);
  event.field("plannedCount", static_cast<std::int64_t>(created.planned));
  event.endObject();
  event.endObject();
  audit::EmitTelemetryEvent(event.str());
  return http::createdJson(created.json);
}

}  // namespace

// Example: " [3, 5,3 ,x] " gives {3,5}. Outer whitespace and one bracket on each side are stripped
// and each comma-separated piece is trimmed. A piece that is not a whole int64, or repeats an
// earlier value, is dropped, and first-seen order is kept. Empty text or null gives an empty list.
std::vector<std::int64_t> ParseDepartmentIdList(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text == "null") return ids;
  if (text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  std::size_t start = 0;
  // start may equal size so that the piece after a trailing comma is seen; after the last piece
  // start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = text.substr(start, comma - start);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc() && ptr == piece.data() + piece.size() &&
        std::find(ids.begin(), ids.end(), value) == ids.end()) {
      ids.push_back(value);
    }
    start = comma + 1;
  }
  return ids;
}

// The form the parser reads back: [] for no ids, otherwise the ids joined by commas with no
// spaces, e.g. {3,5} gives [3,5].
std::string renderDepartmentIdList(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Uses the local date and the count of all batches plus one, padded to three digits; e.g. with 41
// existing batches the suffix is 042. The count covers every day, not only today.
std::string GenerateBatchCode(storage::Db& db) {
  auto count = db.prepare("SELECT COUNT(*) FROM collection_batches");
  const std::int64_t existing = count.next() ? count.int64(0) : 0;
  const std::time_t now = platform::nowSeconds();
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "BATCH-%04d%02d%02d-%03lld", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, static_cast<long long>(existing) + 1);
  return buffer;
}

// Returns each selected id known in departments plus all its descendants through the parent links;
// unknown ids are skipped. Example: selecting 1, where 2 is a child of 1 and 3 a child of 2, gives
// {1,2,3}.
std::set<std::int64_t> ExpandDepartmentScopeIds(const std::vector<directory::DepartmentRecord>& departments,
                                                const std::vector<std::int64_t>& selected) {
  std::map<std::int64_t, std::vector<std::int64_t>> children;
  std::set<std::int64_t> known;
  for (const auto& d : departments) {
    known.insert(d.id);
    if (d.parentDepartmentId) children[*d.parentDepartmentId].push_back(d.id);
  }
  std::set<std::int64_t> result;
  std::function<void(std::int64_t)> visit = [&](std::int64_t id) {
    // The insert result stops revisits, so a department reached twice is walked once.
    if (!result.insert(id).second) return;
    for (std::int64_t child : children[id]) visit(child);
  };
  for (std::int64_t id : selected) {
    if (known.count(id)) visit(id);
  }
  return result;
}

// Returns the count of rows updated; only batches whose selection or status would change are
// written.
int SyncCollectionBatchesForOrganization(storage::Db& db, std::int64_t organizationId) {
  const auto company = directory::findCompany(db, organizationId);
  const bool companyActive = company && company->status == "active";
  std::set<std::int64_t> activeDepartments;
  for (const auto& d : directory::listDepartments(db, organizationId)) {
    if (d.status == "active") activeDepartments.insert(d.id);
  }
  struct Batch {
    std::int64_t id;
    std::string selection;
    std::string status;
  };
  std::vector<Batch> batches;
  {
    auto q = db.prepare(
        "SELECT id, COALESCE(selected_department_ids, '[]'), status FROM collection_batches "
        "WHERE organization_id = ? ORDER BY id ASC");
    q.bind(1, organizationId);
    while (q.next()) batches.push_back({q.int64(0), q.text(1), q.text(2)});
  }
  int changed = 0;
  for (const auto& batch : batches) {
    std::vector<std::int64_t> kept;
    for (std::int64_t id : ParseDepartmentIdList(batch.selection)) {
      if (activeDepartments.count(id)) kept.push_back(id);
    }
    const std::string selection = renderDepartmentIdList(kept);
    // A missing or inactive company forces every batch to inactive; an active company keeps the
    // stored status, so nothing here reactivates a batch.
    const std::string status = companyActive ? batch.status : "inactive";
    // The comparison is on rendered text, so a stored list not in rendered form, such as "[3, 5]"
    // with a space, is rewritten even when no id was dropped.
    if (selection == batch.selection && status == batch.status) continue;
    auto update = db.prepare(
        "UPDATE collection_batches SET selected_department_ids = ?, status = ?, updated_at = "
        "CURRENT_TIMESTAMP "
        "WHERE id = ?");
    update.bind(1, selection).bind(2, status).bind(3, batch.id);
    if (update.run()) changed += static_cast<int>(db.changes());
  }
  return changed;
}

// Lists the batch's plan items in id order with their counts and marks, then attaches each
// person's latest snapshot asset.
std::vector<PlannedProgress> planProgress(storage::Db& db, std::int64_t batchId) {
  std::vector<PlannedProgress> people;
  auto q =
      db.prepare(progressSql(" AND batch_id = ?1") +
                 "SELECT p.person_id, i.employee_no, i.person_name, i.frozen_organization_name, "
                 "i.frozen_department_name, p.submissions, p.devices, p.last_at, p.collected, p.abnormal "
                 "FROM progress p JOIN collection_plan_items i ON i.id = p.plan_item_id "
                 "ORDER BY p.plan_item_id");
  q.bind(1, batchId);
  while (q.next()) {
    PlannedProgress p;
    p.personId = q.optionalInt64(0);
    p.employeeNo = q.optionalText(1);
    p.name = q.optionalText(2);
    p.companyName = q.optionalText(3);
    p.departmentName = q.optionalText(4);
    p.submissions = q.int64(5);
    p.devices = q.int64(6);
    p.lastCollectedAt = q.optionalText(7);
    p.collected = q.int64(8) != 0;
    p.abnormal = q.int64(9) != 0;
    people.push_back(std::move(p));
  }
  // The asset of each person's latest snapshot: the first row per person.
  std::map<std::int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> latest;
  auto assets = db.prepare(
      "SELECT s.person_id, a.asset_no, a.computer_name FROM collection_snapshots s "
      "LEFT JOIN assets a ON a.id = s.asset_id WHERE s.batch_id = ? AND s.person_id IS NOT NULL "
      "ORDER BY s.person_id, s.collected_at DESC, s.id DESC");
  assets.bind(1, batchId);
  while (assets.next()) latest.try_emplace(assets.int64(0), assets.optionalText(1), assets.optionalText(2));
  for (auto& p : people) {
    // Items with no person id get no asset fields.
    if (!p.personId) continue;
    if (const auto it = latest.find(*p.personId); it != latest.end()) {
      p.assetNo = it->second.first;
      p.computerName = it->second.second;
    }
  }
  return people;
}

// nullopt appends an empty scope, so every batch with plan items gets an entry. pending is planned
// minus collected, e.g. 10 planned and 7 collected give 3.
std::map<std::int64_t, BatchProgressCounts> batchProgressCounts(storage::Db& db,
                                                                std::optional<std::int64_t> batchId) {
  std::map<std::int64_t, BatchProgressCounts> counts;
  auto q =
      db.prepare(progressSql(batchId ? " AND batch_id = ?1" : "") +
                 "SELECT batch_id, COUNT(*), SUM(collected), SUM(abnormal) FROM progress GROUP BY batch_id");
  if (batchId) q.bind(1, *batchId);
  while (q.next()) {
    BatchProgressCounts& c = counts[q.int64(0)];
    c.planned = q.int64(1);
    c.collected = q.int64(2);
    c.pending = c.planned - c.collected;
    c.abnormal = q.int64(3);
  }
  return counts;
}

// Only batches with status active, newest first, each paired with its progress or the default
// entry.
std::vector<BatchProgress> activeBatchProgress(storage::Db& db) {
  const auto counts = batchProgressCounts(db, std::nullopt);
  std::vector<BatchProgress> batches;
  auto q = db.prepare(
      "SELECT b.id, b.batch_name, b.batch_code, COALESCE(o.name, '') FROM collection_batches b "
      "LEFT JOIN organizations o ON o.id = b.organization_id WHERE b.status = 'active' ORDER BY b.id DESC");
  while (q.next())
    batches.push_back({q.int64(0), q.text(1), q.text(2), q.text(3), countsOf(counts, q.int64(0))});
  return batches;
}

http::HttpResponse listBatches(const http::RequestContext&) {
  return http::okJson(storage::withDb([](storage::Db& db) { return batchListJson(db); }));
}

http::HttpResponse postBatch(const http::RequestContext& ctx) {
  return createBatch(http::JsonBody::parse(ctx.request.body));
}

// Sums the listed COUNT queries to give the number of rows in these tables that still point at the
// directory entity; a department is counted only through plan items' frozen department.
std::int64_t directoryReferences(storage::Db& db, directory::Entity entity, std::int64_t id) {
  switch (entity) {
    case directory::Entity::Company:
      return directory::sumOfCounts(db,
                                    {"SELECT COUNT(*) FROM collection_plan_items WHERE organization_id = ?",
                                     "SELECT COUNT(*) FROM collection_batches WHERE organization_id = ?",
                                     "SELECT COUNT(*) FROM release_tokens WHERE organization_id = ?"},
                                    id);
    case directory::Entity::Department:
      return directory::sumOfCounts(
          db, {"SELECT COUNT(*) FROM collection_plan_items WHERE frozen_department_id = ?"}, id);
    case directory::Entity::Person:
      return directory::sumOfCounts(db,
                                    {"SELECT COUNT(*) FROM collection_plan_items WHERE person_id = ?",
                                     "SELECT COUNT(*) FROM release_tokens WHERE person_id = ?"},
                                    id);
  }
  // Reached only for an Entity value outside the three cases.
  return 0;
}

}  // namespace campaigns
