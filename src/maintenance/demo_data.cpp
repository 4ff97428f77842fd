/*
 * Loads, clears and reports a fixed demo dataset, and wipes all business data on request, behind
 * four HTTP handlers. A load writes companies, departments, people, one asset per person and one
 * collector report per asset inside one transaction, recording each created id in
 * demo_data_registry under demo::kBatchKey. A clear copies that registry into temporary tables,
 * adds the monitor assets and endpoints derived from the sample, refuses while rows outside the
 * sample still reference it, and then deletes dependent rows before their parents. The wipe
 * empties a fixed list of tables and restarts their id counters and the collected-data
 * checkpoints. Each handler writes its audit entry and telemetry event only after its transaction
 * succeeded.
 */
#include "maintenance/demo_data.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "assets/counts.h"
#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "collected/asset_views.h"
#include "collected/checkpoints.h"
#include "collected/collected_store.h"
#include "collection/ingestion.h"
#include "collection/normalizer.h"
#include "core/json.h"
#include "core/log.h"
#include "directory/companies.h"
#include "directory/counts.h"
#include "directory/departments.h"
#include "directory/people.h"
#include "http/auth.h"
#include "http/body.h"
#include "http/envelope.h"
#include "maintenance/demo_data_sample.h"
#include "platform/text.h"
#include "platform/time.h"
#include "storage/database.h"

namespace maintenance {
namespace {

using storage::Db;

constexpr const char* kAlreadyLoaded = "演示数据已经加载，如需重置请先清理演示数据";
constexpr const char* kClearFailed = "清理演示数据失败";
constexpr const char* kStillReferenced =
    "演示数据仍被非演示数据引用（员工、部门、资产或采集记录），请先解除这些引用后再清理演示数据";
constexpr const char* kClearAllFailed = "清空所有业务数据失败";
constexpr std::string_view kDatasetName = "ZazidArore DEMO";

// A failed step answers with the step's text; the log keeps what went wrong.
core::Status stepFailed(std::string_view step, std::string_view why) {
  // The caller sees only the step text with status 409; the underlying reason reaches only the
  // log.
  core::appendLog("Demo data: " + std::string(step) + ": " + std::string(why));
  return core::Status::refuse(409, std::string(step));
}

std::int64_t registered(Db& db, std::string_view entityType) {
  auto count = db.prepare("SELECT COUNT(*) FROM demo_data_registry WHERE batch_key = ? AND entity_type = ?");
  count.bind(1, demo::kBatchKey).bind(2, entityType);
  // COUNT(*) always yields one row; the 0 covers a statement that fails to step.
  return count.next() ? count.int64(0) : 0;
}

// True when the batch has a registry row of any entity type, which is what blocks a second load.
bool anyRegistered(Db& db) {
  auto count = db.prepare("SELECT COUNT(*) FROM demo_data_registry WHERE batch_key = ?");
  count.bind(1, demo::kBatchKey);
  return count.next() && count.int64(0) > 0;
}

// Called right after each insert inside the same transaction, so a failed registration aborts the
// whole load.
bool registerEntity(Db& db, std::string_view entityType, std::int64_t id, std::string& error) {
  auto insert =
      db.cached("INSERT INTO demo_data_registry (batch_key, entity_type, entity_id) VALUES (?, ?, ?)");
  insert.bind(1, demo::kBatchKey).bind(2, entityType).bind(3, id);
  return insert.run(&error);
}

// ---- load ----

struct LoadedIds {
  // Departments and people look up their company and department ids here by code, so companies
  // must be loaded first, then departments.
  std::map<std::string_view, std::int64_t> companies;    // by code
  std::map<std::string_view, std::int64_t> departments;  // by code
  // people and assets share indices: asset i belongs to person i, and loadCollectedData relies on
  // this pairing.
  std::vector<std::int64_t> people;                      // in sample order
  std::vector<std::int64_t> assets;                      // in sample order
};

// Each entry is registered right after it was written, so the registry lists exactly what the load made.
core::Status loadDirectory(Db& db, LoadedIds& ids) {
  std::string error;
  for (const auto& company : demo::sampleCompanies()) {
    directory::CompanyInput in;
    in.name = company.name;
    in.code = std::string(company.code);
    in.description = std::string(company.description);
    audit::ChangeDetail detail;
    // insertCompany fills detail, which the load then discards; the audit entry for the load is
    // written by postDemoDataLoad.
    const auto created = directory::insertCompany(db, in, detail);
    if (!created) return stepFailed("创建演示公司失败", created.status().message());
    if (!registerEntity(db, "company", created->id, error)) return stepFailed("登记演示数据失败", error);
    ids.companies[company.code] = created->id;
  }
  for (const auto& department : demo::sampleDepartments()) {
    directory::DepartmentInput in;
    // at() throws if a department names a company code the sample does not define, so the sample
    // must be self-consistent.
    in.organizationId = ids.companies.at(department.companyCode);
    in.name = department.name;
    in.code = std::string(department.code);
    audit::ChangeDetail detail;
    const auto created = directory::insertDepartment(db, in, detail);
    if (!created) return stepFailed("创建演示部门失败", created.status().message());
    if (!registerEntity(db, "department", created->id, error)) return stepFailed("登记演示数据失败", error);
    ids.departments[department.code] = created->id;
  }
  // The sequence is kept whole because its index i also selects the email, mobile and metadata
  // below.
  const auto people = demo::samplePeople();
  for (std::size_t i = 0; i < people.size(); ++i) {
    directory::PersonInput in;
    // A person's company is the company of their department, found through the sample rather than
    // stored per person.
    in.organizationId = ids.companies.at(demo::companyOfDepartment(people[i].departmentCode).code);
    in.primaryDepartmentId = ids.departments.at(people[i].departmentCode);
    in.employeeNo = std::string(people[i].employeeNo);
    in.name = people[i].name;
    in.email = demo::sampleEmail(i);
    in.mobile = demo::sampleMobile(i);
    in.employmentStatus = "active";
    in.metadata = demo::sampleMetadata(i);
    audit::ChangeDetail detail;
    const auto created = directory::insertPerson(db, in, detail);
    if (!created) return stepFailed("创建演示员工失败", created.status().message());
    if (!registerEntity(db, "person", created->id, error)) return stepFailed("登记演示数据失败", error);
    ids.people.push_back(created->id);
  }
  return {};
}

core::Status loadAssets(Db& db, LoadedIds& ids) {
  std::string error;
  // Loops over people, not over sample assets, so the number of assets always equals the number of
  // people loaded.
  for (std::size_t i = 0; i < ids.people.size(); ++i) {
    const demo::SampleAsset sample = demo::sampleAsset(i);
    assets::RegisterEntry entry;
    entry.assetNo = sample.assetNo;
    entry.computerName = sample.computerName;
    entry.serialNumber = sample.serialNumber;
    entry.vendor = sample.vendor;
    entry.model = sample.model;
    entry.categoryName = sample.category;
    entry.locationName = sample.location;
    entry.supplierName = sample.supplier;
    entry.description = sample.description;
    entry.personId = ids.people[i];
    const auto created = assets::insertRegisterEntry(db, entry);
    if (!created) return stepFailed("创建演示资产失败", created.status().message());
    // insertRegisterEntry yields the new asset id itself, unlike the directory inserts, which
    // return a record carrying the id.
    if (!registerEntity(db, "asset", *created, error)) return stepFailed("登记演示数据失败", error);
    ids.assets.push_back(*created);
  }
  return {};
}

// One report per device through the ingestion real uploads take. The device key is tied to the register
// entry first, so the report updates that asset (ingestion matches devices by key alone) instead of making a
// second one. Ingestion rewrites the dictionary entries of every field it stores; the sample shares field
// keys with real devices, so the entries that existed before are put back as they were.
core::Status loadCollectedData(Db& db, const LoadedIds& ids) {
  std::string error;
  if (!collected::keepDictionaryEntries(db, error)) return stepFailed("写入演示动态字段失败", error);
  // Indexed by asset position, relying on one asset per person in the same order.
  const auto people = demo::samplePeople();
  const std::time_t now = platform::nowSeconds();
  for (std::size_t i = 0; i < ids.assets.size(); ++i) {
    const demo::SampleAsset sample = demo::sampleAsset(i);
    if (auto status = collection::registerDeviceEndpoint(db, sample.deviceKey, ids.assets[i]); !status.ok()) {
      return stepFailed("写入演示终端失败", status.message());
    }
    demo::ReportBinding binding;
    binding.organizationId = ids.companies.at(demo::companyOfDepartment(people[i].departmentCode).code);
    binding.departmentId = ids.departments.at(people[i].departmentCode);
    binding.personId = ids.people[i];
    // The devices reported one after another over the last two hours.
    binding.collectedAt = platform::utcIso(now - static_cast<std::time_t>((ids.assets.size() - 1 - i) * 300));
    // The sample report is rendered with this binding and parsed as an uploaded report would be.
    const auto report = collection::parseCollectorReport(demo::sampleReport(i, binding), {});
    const auto ingested = collection::ingestReport(db, report);
    if (!ingested) return stepFailed("写入演示采集快照失败", ingested.status().message());
  }
  // Restored only after every report, since each ingestion rewrites the entries again.
  if (!collected::restoreDictionaryEntries(db, error)) return stepFailed("写入演示动态字段失败", error);
  return {};
}

core::Status loadInto(Db& db) {
  // Refuses with 409 while any registry row exists, so a second load cannot duplicate the sample;
  // the caller must clear first.
  if (anyRegistered(db)) return core::Status::refuse(409, kAlreadyLoaded);
  LoadedIds ids;
  // Each stage returns on its first failure, leaving the partial rows to the transaction in
  // loadDemoData, whose callback then reports failure.
  if (auto status = loadDirectory(db, ids); !status.ok()) return status;
  if (auto status = loadAssets(db, ids); !status.ok()) return status;
  return loadCollectedData(db, ids);
}

// ---- clear ----

// Every statement of the clear reads the sample from this table: the registered entries, the monitor assets
// that the ingestion made for the sample's displays, and the endpoints of the sample's devices. The field
// keys the sample's result rows use are kept apart, to find the dictionary entries only the sample needed.
constexpr const char* kTargetsScript = R"sql(
DROP TABLE IF EXISTS temp.demo_targets;
DROP TABLE IF EXISTS temp.demo_field_keys;
CREATE TABLE temp.demo_targets (entity_type TEXT NOT NULL, entity_id INTEGER NOT NULL);
CREATE TABLE temp.demo_field_keys (field_key TEXT PRIMARY KEY);
)sql";

// Each macro expands, by string literal concatenation at compile time, to a subquery over
// temp.demo_targets for one entity type, so the type must be a literal.
#define DEMO_IDS(type) "(SELECT entity_id FROM temp.demo_targets WHERE entity_type = '" type "')"
#define DEMO_COMPANIES DEMO_IDS("company")
#define DEMO_DEPARTMENTS DEMO_IDS("department")
#define DEMO_PEOPLE DEMO_IDS("person")
#define DEMO_ASSETS DEMO_IDS("asset")
#define DEMO_ENDPOINTS DEMO_IDS("endpoint")

// ?1 the batch key, ?2 the monitor category.
constexpr const char* kTargetStatements[] = {
    "INSERT INTO temp.demo_targets SELECT entity_type, entity_id FROM demo_data_registry WHERE batch_key = "
    "?1",
    "INSERT INTO temp.demo_targets SELECT 'asset', id FROM assets WHERE category_name = ?2 AND "
    "linked_host_asset_id IN " DEMO_ASSETS,
    "INSERT INTO temp.demo_targets SELECT 'endpoint', id FROM device_endpoints WHERE asset_id "
    "IN " DEMO_ASSETS,
    "INSERT OR IGNORE INTO temp.demo_field_keys SELECT field_key FROM device_result_rows WHERE asset_id "
    "IN " DEMO_ASSETS " AND field_key IS NOT NULL",
};

// Rows outside the sample that name a sample entry.
constexpr const char* kOutsideReferences =
    "SELECT (SELECT COUNT(*) FROM organizations WHERE id NOT IN " DEMO_COMPANIES
    " AND parent_organization_id IN " DEMO_COMPANIES
    ") + (SELECT COUNT(*) FROM departments WHERE id NOT IN " DEMO_DEPARTMENTS
    " AND (organization_id IN " DEMO_COMPANIES " OR parent_department_id IN " DEMO_DEPARTMENTS
    ")) + (SELECT COUNT(*) FROM people WHERE id NOT IN " DEMO_PEOPLE
    " AND (organization_id IN " DEMO_COMPANIES " OR primary_department_id IN " DEMO_DEPARTMENTS
    " OR manager_person_id IN " DEMO_PEOPLE ")) + (SELECT COUNT(*) FROM assets WHERE id NOT IN " DEMO_ASSETS
    " AND (assigned_organization_id IN " DEMO_COMPANIES " OR assigned_department_id IN " DEMO_DEPARTMENTS
    " OR assigned_person_id IN " DEMO_PEOPLE " OR linked_host_asset_id IN " DEMO_ASSETS
    ")) + (SELECT COUNT(*) FROM collection_snapshots WHERE COALESCE(asset_id, 0) NOT IN " DEMO_ASSETS
    " AND (organization_id IN " DEMO_COMPANIES " OR department_id IN " DEMO_DEPARTMENTS
    " OR person_id IN " DEMO_PEOPLE "))";

// ?1 the batch key, ?3 the texts that mark a log entry the system wrote about the sample (a JSON array).
constexpr const char* kClearStatements[] = {
    "DELETE FROM audit_operation_logs WHERE (entity_type = 'company' AND entity_id IN " DEMO_COMPANIES
    ") OR (entity_type = 'department' AND entity_id IN " DEMO_DEPARTMENTS
    ") OR (entity_type = 'person' AND entity_id IN " DEMO_PEOPLE
    ") OR (entity_type = 'asset' AND entity_id IN " DEMO_ASSETS
    ") OR (source = 'manual' AND operator_name = 'system' AND EXISTS (SELECT 1 FROM json_each(?3) "
    "WHERE instr(audit_operation_logs.detail, json_each.value) > 0))",
    "DELETE FROM organization_operation_logs WHERE (entity_type = 'company' AND entity_id IN " DEMO_COMPANIES
    ") OR (entity_type = 'department' AND entity_id IN " DEMO_DEPARTMENTS
    ") OR (entity_type = 'person' AND entity_id IN " DEMO_PEOPLE
    ") OR (operator_name = 'system' AND EXISTS (SELECT 1 FROM json_each(?3) "
    "WHERE instr(organization_operation_logs.detail, json_each.value) > 0))",
    "DELETE FROM collection_scheduler_heartbeats WHERE device_endpoint_id IN " DEMO_ENDPOINTS
    " OR task_id IN (SELECT id FROM collection_scheduler_tasks WHERE asset_id IN " DEMO_ASSETS
    " OR device_endpoint_id IN " DEMO_ENDPOINTS ")",
    "DELETE FROM collection_scheduler_tasks WHERE asset_id IN " DEMO_ASSETS
    " OR device_endpoint_id IN " DEMO_ENDPOINTS,
    "DELETE FROM collection_device_group_members WHERE device_endpoint_id IN " DEMO_ENDPOINTS,
    "DELETE FROM asset_domain_events WHERE record_id IN (SELECT id FROM asset_domain_records WHERE asset_id "
    "IN " DEMO_ASSETS ")",
    "DELETE FROM asset_domain_records WHERE asset_id IN " DEMO_ASSETS,
    "DELETE FROM asset_configuration_change_items WHERE change_id IN (SELECT id FROM "
    "asset_configuration_changes WHERE asset_id IN " DEMO_ASSETS ")",
    "DELETE FROM asset_configuration_changes WHERE asset_id IN " DEMO_ASSETS,
    "DELETE FROM collection_snapshot_layers WHERE snapshot_id IN (SELECT id FROM collection_snapshots WHERE "
    "asset_id IN " DEMO_ASSETS ")",
    "DELETE FROM collection_snapshots WHERE asset_id IN " DEMO_ASSETS,
    "DELETE FROM release_tokens WHERE organization_id IN " DEMO_COMPANIES " OR person_id IN " DEMO_PEOPLE,
    "DELETE FROM agent_confirmations WHERE organization_id IN " DEMO_COMPANIES
    " OR department_id IN " DEMO_DEPARTMENTS " OR person_id IN " DEMO_PEOPLE,
    "DELETE FROM collection_plan_items WHERE organization_id IN " DEMO_COMPANIES
    " OR frozen_department_id IN " DEMO_DEPARTMENTS " OR person_id IN " DEMO_PEOPLE
    " OR batch_id IN (SELECT id FROM collection_batches WHERE organization_id IN " DEMO_COMPANIES ")",
    "DELETE FROM collection_batches WHERE organization_id IN " DEMO_COMPANIES,
    "DELETE FROM device_result_rows WHERE asset_id IN " DEMO_ASSETS,
    "DELETE FROM hardware_components WHERE asset_id IN " DEMO_ASSETS,
    "DELETE FROM hardware_projections WHERE asset_id IN " DEMO_ASSETS,
    "DELETE FROM display_assets WHERE asset_id IN " DEMO_ASSETS,
    // A connection names its host asset and the host's display row (not an asset), so the host decides.
    "DELETE FROM asset_connections WHERE host_asset_id IN " DEMO_ASSETS,
    "DELETE FROM device_endpoints WHERE id IN " DEMO_ENDPOINTS,
    "DELETE FROM field_dictionary_entries WHERE field_key IN (SELECT field_key FROM temp.demo_field_keys) "
    "AND "
    "field_key NOT IN (SELECT field_key FROM device_result_rows WHERE field_key IS NOT NULL)",
    "DELETE FROM assets WHERE id IN " DEMO_ASSETS,
    "DELETE FROM people WHERE id IN " DEMO_PEOPLE,
    "DELETE FROM departments WHERE id IN " DEMO_DEPARTMENTS,
    "DELETE FROM organizations WHERE id IN " DEMO_COMPANIES,
    "DELETE FROM demo_data_registry WHERE batch_key = ?1",
};

#undef DEMO_ENDPOINTS
#undef DEMO_ASSETS
#undef DEMO_PEOPLE
#undef DEMO_DEPARTMENTS
#undef DEMO_COMPANIES
#undef DEMO_IDS

// The sample's names as log details written by the system mention them: its companies (also under the names
// they had in earlier releases) and its e-mail domain.
std::string sampleMarksJson() {
  // A brace list of strings becomes a JSON array, so dump gives a text that SQLite's json_each
  // expands one mark per row.
  nlohmann::json marks = {"演示集团", "演示智能制造有限公司", "演示零售服务有限公司", "演示物流科技有限公司",
                          demo::kMailSuffix};
  for (const auto& company : demo::sampleCompanies()) marks.push_back(company.name);
  return marks.dump();
}

// Binds the parameters a statement names (?1, ?2, ?3) and runs it.
bool runBound(Db& db, const char* sql, const std::string& marks, std::string& error) {
  auto statement = db.prepare(sql);
  const std::string_view text(sql);
  // Each bind is made only when the text names that parameter; the registry copy uses only ?1, and
  // the monitor statement uses only ?2.
  if (text.find("?1") != std::string_view::npos) statement.bind(1, demo::kBatchKey);
  if (text.find("?2") != std::string_view::npos) statement.bind(2, collected::kMonitorCategory);
  if (text.find("?3") != std::string_view::npos) statement.bind(3, marks);
  return statement.run(&error);
}

core::Status clearFrom(Db& db, std::string& error) {
  // Every SQL failure gives the same generic refusal; the SQL error stays in error for
  // clearDemoData to log.
  const auto failed = [] { return core::Status::refuse(409, kClearFailed); };
  // The marks are bound as ?3 so the log deletes also remove system entries whose detail contains
  // any of these texts, even when they name no sample id.
  const std::string marks = sampleMarksJson();
  // The script drops leftover temporary tables first, so tables left by an earlier run that never
  // reached the final DROP do not break this one.
  if (!db.exec(kTargetsScript, &error)) return failed();
  // The target statements run in order and each builds on the rows before it: registered entries,
  // then monitor assets linked to registered assets, then endpoints of all those assets, then the
  // field keys their result rows use.
  for (const char* sql : kTargetStatements) {
    if (!runBound(db, sql, marks, error)) return failed();
  }
  {
    // Finished before the temporary tables are dropped.
    auto outside = db.prepare(kOutsideReferences);
    if (!outside.next()) {
      error = outside.error();
      return failed();
    }
    // Any count above zero refuses before a single delete has run.
    if (outside.int64(0) > 0) return core::Status::refuse(409, kStillReferenced);
  }
  // Deletes run children before parents: heartbeats before tasks, events before records, change
  // items before changes, layers before snapshots, then assets, people, departments and companies,
  // with the registry rows last. Dictionary entries go after the sample's result rows, so the NOT
  // IN check sees only rows of other assets and keeps any entry those still use.
  for (const char* sql : kClearStatements) {
    if (!runBound(db, sql, marks, error)) return failed();
  }
  if (!db.exec("DROP TABLE temp.demo_targets; DROP TABLE temp.demo_field_keys;", &error)) return failed();
  return {};
}

// ---- clear all ----

// In deletion order. Besides the tables of the sample's clear: the logs, reports and events of everything
// (organisation logs, department confirmations and telemetry logs name entries by id, which start again at
// 1). Settings, runtime state, schema history, runtime packages, master data and the console's tasks stay.
constexpr const char* kBusinessTables[] = {
    "demo_data_registry",
    "asset_domain_events",
    "asset_domain_records",
    "collection_scheduler_heartbeats",
    "collection_scheduler_tasks",
    "collection_device_group_members",
    "collection_device_groups",
    "collection_plan_items",
    "collection_batches",
    "asset_configuration_change_items",
    "asset_configuration_changes",
    "collection_snapshot_layers",
    "collection_snapshots",
    "release_tokens",
    "agent_confirmations",
    "offline_import_items",
    "offline_import_batches",
    "field_dictionary_entries",
    "device_result_rows",
    "hardware_components",
    "hardware_projections",
    "display_assets",
    "asset_connections",
    "device_endpoints",
    "assets",
    "people",
    "departments",
    "organizations",
    "collector_reports",
    "collector_logs",
    "audit_operation_logs",
    "organization_operation_logs",
    "internal_telemetry_logs",
    "installation_events",
};

bool clearAllIn(Db& db, std::string& error) {
  nlohmann::json counters = nlohmann::json::array();
  // Tables are emptied in list order; the first failure returns false, which the transaction in
  // clearAllBusinessData reports as a failed commit.
  for (const char* table : kBusinessTables) {
    if (!db.exec(std::string("DELETE FROM ") + table + ";", &error)) return false;
    if (std::string_view(table) != "collection_device_group_members") counters.push_back(table);
  }
  // Deleting a table's sqlite_sequence row makes the next AUTOINCREMENT id start from 1 again,
  // since the table is now empty; the names arrive as one JSON array bound to a single parameter.
  auto reset = db.prepare("DELETE FROM sqlite_sequence WHERE name IN (SELECT value FROM json_each(?))");
  reset.bind(1, counters.dump());
  if (!reset.run(&error)) return false;
  // The start-up checks resume from these row ids, which now start again at 1.
  for (const auto which : {collected::Checkpoint::ResultRows, collected::Checkpoint::Snapshots,
                           collected::Checkpoint::DisplayRows}) {
    // Only checkpoints that were recorded are reset to 0; an absent one stays absent.
    if (collected::checkpointRecorded(db, which) && !collected::setCheckpoint(db, which, 0, error))
      return false;
  }
  return true;
}

// ---- replies ----

void writeCounts(core::JsonWriter& w, const EntityCounts& counts) {
  w.beginObject();
  w.field("companies", counts.companies);
  w.field("departments", counts.departments);
  w.field("people", counts.people);
  w.field("assets", counts.assets);
  w.endObject();
}

// The reply puts the sample's registry counts next to the directory and asset totals, which
// include the sample.
std::string statusJson(const DemoStatus& status) {
  core::JsonWriter w;
  w.beginObject();
  w.field("hasDemoData", status.hasDemoData);
  w.key("demoCounts");
  writeCounts(w, status.demo);
  w.key("businessCounts");
  writeCounts(w, status.business);
  w.endObject();
  return w.take();
}

// Writes the audit entry and then a telemetry event for the same action, both naming the current
// operator.
void record(const char* action, const char* entityType, std::string_view entityName, const char* detail,
            const char* eventType, const std::string& route) {
  audit::AuditEntry entry;
  entry.domain = "settings";
  entry.action = action;
  entry.entityType = entityType;
  entry.entityName = std::string(entityName);
  entry.operatorName = audit::currentOperator();
  entry.detail = detail;
  audit::writeAuditEntry(entry);

  core::JsonWriter w;
  w.beginObject();
  w.field("telemetryDomain", "settings");
  w.field("eventType", eventType);
  w.field("dataset", "zazidarore-demo");
  w.field("route", route);
  w.field("operatorName", audit::currentOperator());
  w.endObject();
  audit::EmitTelemetryEvent(w.take());
}

}  // namespace

DemoStatus demoStatus() {
  storage::DbGuard guard;
  Db& db = guard.db();
  DemoStatus status;
  // Demo counts come from the registry per type, so they count registry rows rather than the rows
  // now present in each table.
  status.demo = {registered(db, "company"), registered(db, "department"), registered(db, "person"),
                 registered(db, "asset")};
  status.hasDemoData = anyRegistered(db);
  const directory::DirectoryCounts org = directory::countDirectory(db);
  // Business counts are totals over all rows, sample included.
  status.business = {org.companies, org.departments, org.people, assets::countAssets(db).assets};
  return status;
}

core::Status loadDemoData() {
  // began tells a transaction that never started apart from one whose work or commit failed; each
  // case answers with a different step text.
  bool began = false;
  core::Status outcome;
  std::string error;
  const bool committed = storage::transaction(
      [&](Db& db, std::string&) {
        began = true;
        outcome = loadInto(db);
        return outcome.ok();
      },
      &error);
  if (!began) return stepFailed("初始化演示数据事务失败", error);
  // A failed load returns its own step status; the commit check comes after it, because a callback
  // returning false also leaves committed false.
  if (!outcome.ok()) return outcome;
  if (!committed) return stepFailed("提交演示数据失败", error);
  return {};
}

core::Status clearDemoData() {
  core::Status outcome;
  std::string error;
  const bool committed = storage::transaction(
      [&](Db& db, std::string& txError) {
        outcome = clearFrom(db, txError);
        return outcome.ok();
      },
      &error);
  // A refusal from clearFrom, such as rows still referencing the sample, is returned as is; any
  // error text the transaction reports is only logged.
  if (!outcome.ok()) {
    if (!error.empty()) core::appendLog("Demo data clear failed: " + error);
    return outcome;
  }
  // Reached when the callback succeeded but the commit did not, and also when the transaction
  // never started, since outcome then stays the default success.
  if (!committed) return stepFailed(kClearFailed, error);
  return {};
}

core::Status clearAllBusinessData() {
  std::string error;
  const bool committed =
      storage::transaction([&](Db& db, std::string& txError) { return clearAllIn(db, txError); }, &error);
  // A failure anywhere in the wipe, including the counter and checkpoint resets, answers with one
  // generic step text.
  if (!committed) return stepFailed(kClearAllFailed, error);
  return {};
}

http::HttpResponse getDemoData(const http::RequestContext& /*ctx*/) {
  return http::okJson(statusJson(demoStatus()));
}

http::HttpResponse postDemoDataLoad(const http::RequestContext& ctx) {
  if (auto status = loadDemoData(); !status.ok()) return http::refuse(status);
  record("创建演示数据", "demo-data", kDatasetName,
         "加载 4 个组织、10 个部门、24 个员工、24 个资产的演示数据集", "demo-data-load", ctx.request.path);
  return http::createdJson(statusJson(demoStatus()));
}

http::HttpResponse postDemoDataClear(const http::RequestContext& ctx) {
  if (auto status = clearDemoData(); !status.ok()) return http::refuse(status);
  record("清理演示数据", "demo-data", kDatasetName, "清理演示数据集，保留非演示业务数据", "demo-data-clear",
         ctx.request.path);
  return http::okJson(statusJson(demoStatus()));
}

http::HttpResponse postDemoDataClearAll(const http::RequestContext& ctx) {
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  // The username is trimmed, but the password is taken exactly as sent.
  const std::string userName = platform::trimmed(body.text("username"));
  const std::string password = body.text("password");
  if (userName.empty() || password.empty()) {
    return http::failJson(400, "请输入管理员用户名和密码后再执行清空");
  }
  // Credentials are checked before any data is touched; a wrong pair answers 401 and the wipe
  // never starts.
  if (!http::checkAdminCredentials(userName, password)) {
    return http::failJson(401, "管理员用户名或密码不正确，已拒绝清空所有数据");
  }
  if (auto status = clearAllBusinessData(); !status.ok()) {
    http::HttpResponse response = http::refuse(status);
    // The refusal's status stays, but the body is replaced with a fixed shape that adds the code
    // "sql-exec-failed".
    response.body = "{\"success\":false,\"message\":" + core::jsonQuote(status.message()) +
                    ",\"code\":\"sql-exec-failed\"}";
    return response;
  }
  // The wipe empties the audit trail; the entry that says who wiped it is the first of the new one.
  record("清空所有业务数据", "business-data", "all", "清空组织、员工、资产、采集与日志等全部业务数据",
         "demo-data-clear-all", ctx.request.path);
  return http::okJson(statusJson(demoStatus()));
}

}  // namespace maintenance
