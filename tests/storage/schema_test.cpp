/*
 * Tests the storage start-up that turns a database file into the current layout. Opening a file
 * creates missing tables, adds missing columns to older tables through the column pass, creates
 * the indexes, runs the start-up backfill steps and then records the schema version and meta keys.
 * The constant lists below describe the target layout, the columns older files already had and the
 * index order; every test compares against them. Most tests write an older file with execOnFile,
 * open it through the fixture and inspect the result with the query helpers. Tests that install
 * start-up step hooks rely on the fixture clearing them in TearDown.
 */
#include "storage/schema.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/time.h"
#include "storage/database.h"
#include "storage_test_support.h"

namespace {

using storage_test::columnOf;
using storage_test::columnsOf;
using storage_test::exec;
using storage_test::execOnFile;
using storage_test::queryInt;
using storage_test::queryTexts;

// A table name with its column names. Column order within an entry is not compared because the
// tests sort both sides. The order of entries in each list is compared.
struct ExpectedTable {
  std::string name;
  std::vector<std::string> columns;
};

// The layout a new file must end with: every table in creation order with all of its columns.
const std::vector<ExpectedTable> kExpectedTables = {
    {"zazidarore_runtime_meta", {"key", "value"}},
    {"schema_migrations", {"version", "name", "applied_at"}},
    {"collector_reports",
     {"id", "payload_json", "collector_version", "runtime_version", "rules_version", "capabilities_json",
      "failure_reason_code", "collected_at", "received_at"}},
    {"collector_logs", {"id", "stage", "status", "message", "payload_json", "created_at"}},
    {"organization_operation_logs",
     {"id", "entity_type", "entity_id", "action", "detail", "operator_name", "created_at"}},
    {"audit_operation_logs",
     {"id", "domain", "action", "entity_type", "entity_id", "entity_name", "source", "operator_name",
      "batch_id", "affected_count", "detail", "created_at"}},
    {"internal_telemetry_logs",
     {"id",
      "request_ip",
      "request_location",
      "operator_name",
      "organization_name",
      "domain",
      "action",
      "entity_type",
      "entity_id",
      "entity_name",
      "source",
      "affected_count",
      "company_count",
      "department_count",
      "person_count",
      "asset_count",
      "new_company_count",
      "new_department_count",
      "new_person_count",
      "new_asset_count",
      "detail",
      "created_at"}},
    {"installation_events", {"id", "payload_json", "created_at"}},
    {"organizations",
     {"id", "name", "code", "status", "description", "parent_organization_id", "created_at", "updated_at"}},
    {"departments",
     {"id", "organization_id", "parent_department_id", "name", "code", "status", "created_at", "updated_at"}},
    {"people",
     {"id", "organization_id", "employee_no", "name", "email", "mobile", "employment_status",
      "manager_person_id", "primary_department_id", "metadata", "created_at", "updated_at"}},
    {"collection_batches",
     {"id", "organization_id", "batch_name", "batch_code", "status", "selected_department_ids", "note",
      "created_at", "updated_at"}},
    {"collection_snapshots",
     {"id", "organization_id", "department_id", "person_id", "asset_id", "device_endpoint_id",
      "rules_version", "capabilities_json", "failure_reason_code", "collected_at", "batch_id",
      "release_token_id", "manual_person_name", "collector_version", "runtime_version", "raw_payload"}},
    {"collection_snapshot_layers",
     {"snapshot_id", "layer_type", "payload_json", "schema_version", "created_at", "updated_at"}},
    {"field_dictionary_entries",
     {"field_key", "field_group", "field_name", "display_label", "value_unit", "value_type", "field_source",
      "collection_path", "confidence_level", "applicability_scope", "sort_order", "created_at",
      "updated_at"}},
    {"asset_configuration_changes",
     {"id", "asset_id", "snapshot_id", "previous_snapshot_id", "collected_at", "previous_collected_at",
      "change_count", "summary", "created_at", "updated_at"}},
    {"asset_configuration_change_items",
     {"id", "change_id", "field_key", "field_group", "field_name", "previous_value", "current_value",
      "diff_type", "created_at"}},
    {"collection_plan_items",
     {"id", "batch_id", "organization_id", "frozen_department_id", "person_id", "employee_no", "person_name",
      "frozen_organization_name", "frozen_department_name", "created_at"}},
    {"collection_device_groups", {"id", "name", "description", "status", "created_at", "updated_at"}},
    {"collection_device_group_members", {"group_id", "device_endpoint_id", "created_at", "updated_at"}},
    {"collection_scheduler_tasks",
     {"id", "group_id", "device_endpoint_id", "device_key", "asset_id", "status", "priority", "retry_count",
      "max_retries", "next_run_at", "last_heartbeat_at", "last_collected_at", "offline_import_batch_id",
      "last_error", "note", "created_at", "updated_at"}},
    {"collection_scheduler_heartbeats",
     {"id", "task_id", "device_endpoint_id", "device_key", "status", "message", "created_at"}},
    {"release_tokens",
     {"id", "batch_id", "plan_item_id", "organization_id", "organization_name", "department_name",
      "person_id", "employee_no", "person_name", "batch_name", "batch_code", "token", "status", "note",
      "expires_at", "download_count", "last_downloaded_at", "created_at", "updated_at"}},
    {"agent_confirmations",
     {"id", "organization_id", "department_id", "person_id", "employee_no", "person_name", "device_state",
      "operator_name", "note", "created_at"}},
    {"assets",
     {"id",
      "asset_no",
      "computer_name",
      "serial_number",
      "vendor",
      "model",
      "category_name",
      "linked_display_key",
      "linked_host_asset_id",
      "status",
      "image_url",
      "location_name",
      "supplier_name",
      "depreciation_name",
      "purchase_date",
      "warranty_date",
      "description",
      "assigned_organization_id",
      "assigned_department_id",
      "assigned_person_id",
      "assigned_organization_name",
      "assigned_department_name",
      "assigned_person_name",
      "last_collected_at",
      "collection_count",
      "created_at",
      "updated_at"}},
    {"hardware_projections",
     {"id", "asset_id", "operating_system", "cpu", "memory", "disk", "network", "raw_summary", "created_at",
      "updated_at"}},
    {"hardware_components",
     {"id", "asset_id", "snapshot_id", "component_type", "component_key", "vendor", "model", "serial_number",
      "capacity_bytes", "speed_text", "interface_type", "physical_type", "filtered", "filter_reason",
      "metadata_json", "source", "collected_at", "created_at", "updated_at"}},
    {"display_assets",
     {"id", "display_key", "asset_id", "vendor", "model", "serial_number", "manufacture_week",
      "manufacture_year", "edid_hash", "edid_raw_json", "status", "created_at", "updated_at"}},
    {"asset_connections",
     {"id", "host_asset_id", "connected_asset_id", "connection_type", "snapshot_id", "first_seen_at",
      "last_seen_at", "metadata_json", "created_at", "updated_at"}},
    {"device_result_rows",
     {"id", "asset_id", "field_key", "field_group", "field_name", "field_value", "source", "field_source",
      "field_status", "auto_collected", "failure_reason_code", "kernel_version", "collected_at", "created_at",
      "updated_at"}},
    {"device_endpoints",
     {"id", "device_key", "hostname", "ip_address", "asset_id", "last_seen_at", "created_at", "updated_at"}},
    {"offline_import_batches",
     {"id", "imported_by", "source", "status", "total_count", "success_count", "failure_count",
      "duplicate_count", "idempotency_key", "assignment_json", "precheck_json", "retried_from_batch_id",
      "note", "created_at", "completed_at"}},
    {"offline_import_items",
     {"id", "batch_id", "file_name", "device_key", "asset_id", "snapshot_id", "sha256", "idempotency_key",
      "duplicate_of_item_id", "retry_of_item_id", "preview_json", "validation_json", "status", "message",
      "raw_payload", "created_at", "processed_at"}},
    {"asset_support_items",
     {"id", "type", "code", "name", "status", "description", "sort_order", "created_at", "updated_at"}},
    {"asset_domain_records",
     {"id", "type", "code", "title", "status", "asset_id", "asset_no", "owner_name", "quantity", "amount",
      "vendor", "started_at", "due_at", "description", "metadata", "created_at", "updated_at"}},
    {"asset_domain_events",
     {"id", "record_id", "action", "from_status", "to_status", "quantity_delta", "note", "operator_name",
      "created_at"}},
    {"runtime_packages",
     {"id", "version", "stored_file_name", "original_file_name", "size_bytes", "sha256", "status",
      "rollout_channel", "rollout_phase", "minimum_collector_version", "minimum_schema_version",
      "compatibility_matrix_json", "migration_script_json", "rollback_package_id", "note", "components_json",
      "activated_at", "created_at", "updated_at"}},
    {"runtime_sync_logs", {"id", "remote_version", "action", "status", "message", "created_at"}},
    {"control_console_tasks",
     {"id", "task_id", "action_key", "state", "progress", "message", "payload_json", "result_json",
      "created_at", "updated_at"}},
    {"control_console_events", {"id", "event_type", "payload_json", "created_at"}},
    {"demo_data_registry", {"id", "batch_key", "entity_type", "entity_id", "created_at"}},
};

// Legacy files: for each table the column pass covers, the columns an old file of that table already had.
const std::vector<ExpectedTable> kLegacyBases = {
    {"collector_reports", {"id", "payload_json", "received_at"}},
    {"collection_batches", {"id", "organization_id"}},
    {"collection_snapshots", {"id"}},
    {"collection_snapshot_layers", {"snapshot_id", "layer_type"}},
    {"field_dictionary_entries", {"field_key"}},
    {"asset_configuration_changes", {"id"}},
    {"asset_configuration_change_items", {"id"}},
    {"collection_plan_items", {"id", "frozen_department_id", "person_id"}},
    {"collection_device_groups", {"id"}},
    {"collection_device_group_members", {}},
    {"collection_scheduler_tasks", {"id"}},
    {"collection_scheduler_heartbeats", {"id"}},
    {"release_tokens", {"id", "person_id"}},
    {"assets", {"id", "created_at", "updated_at"}},
    {"hardware_projections", {"id", "created_at", "updated_at"}},
    {"device_endpoints", {"id", "created_at", "updated_at"}},
    {"device_result_rows", {"id", "created_at", "updated_at"}},
    {"hardware_components",
     {"id", "interface_type", "physical_type", "metadata_json", "source", "collected_at", "created_at",
      "updated_at"}},
    {"display_assets", {"id", "display_key", "edid_hash", "edid_raw_json", "created_at", "updated_at"}},
    {"asset_connections",
     {"id", "snapshot_id", "first_seen_at", "last_seen_at", "metadata_json", "created_at", "updated_at"}},
    {"offline_import_batches", {"id", "created_at"}},
    {"offline_import_items", {"id", "created_at"}},
    {"asset_support_items", {"id"}},
    {"asset_domain_records", {"id"}},
    {"asset_domain_events", {"id"}},
    {"agent_confirmations", {"id"}},
    {"runtime_packages", {"id", "version"}},
    {"runtime_sync_logs", {"id"}},
    {"control_console_tasks", {"id"}},
    {"control_console_events", {"id"}},
    {"organization_operation_logs", {"id"}},
    {"audit_operation_logs", {"id"}},
    {"collector_logs", {"id"}},
};

// Indexes in creation order, with their tables.
const std::vector<std::pair<std::string, std::string>> kExpectedIndexes = {
    {"idx_assets_status_last_collected", "assets"},
    {"idx_collection_snapshots_asset_collected", "collection_snapshots"},
    {"idx_release_tokens_token", "release_tokens"},
    {"idx_release_tokens_public_self_service_active", "release_tokens"},
    {"idx_agent_confirmations_person_created", "agent_confirmations"},
    {"idx_agent_confirmations_org_department_created", "agent_confirmations"},
    {"idx_offline_import_batches_status_created", "offline_import_batches"},
    {"idx_offline_import_items_batch_status", "offline_import_items"},
    {"idx_offline_import_items_idempotency", "offline_import_items"},
    {"idx_audit_logs_domain_created", "audit_operation_logs"},
    {"idx_audit_logs_batch_created", "audit_operation_logs"},
    {"idx_collection_device_group_members_group", "collection_device_group_members"},
    {"idx_collection_scheduler_tasks_status_next_run", "collection_scheduler_tasks"},
    {"idx_collection_scheduler_tasks_device_key", "collection_scheduler_tasks"},
    {"idx_collection_scheduler_heartbeats_task_created", "collection_scheduler_heartbeats"},
    {"idx_runtime_packages_status_activated", "runtime_packages"},
    {"idx_control_console_tasks_task_id", "control_console_tasks"},
    {"idx_control_console_tasks_state_created", "control_console_tasks"},
    {"idx_control_console_events_type_created", "control_console_events"},
    {"idx_assets_category_display_key", "assets"},
    {"idx_assets_linked_host_asset_id", "assets"},
    {"idx_collector_logs_stage_status_created", "collector_logs"},
};

// Takes the vector by value, so the caller's vector is left as it was. Column lists are compared
// sorted because ALTER TABLE appends new columns at the end, so an upgraded table lists its
// columns in a different order than a fresh one.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reduces columnsOf's per-column records to their names only, in the order columnsOf returns them.
std::vector<std::string> columnNames(const std::string& table) {
  std::vector<std::string> names;
  for (const auto& info : columnsOf(table)) names.push_back(info.name);
  return names;
}

// Excludes SQLite's own tables, such as the sequence table that AUTOINCREMENT creates. Ordering by
// rowid in sqlite_master is what the tests compare against the creation order in kExpectedTables.
std::vector<std::string> userTables() {
  return queryTexts(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
}

// Counts only names beginning with idx. This keeps SQLite's automatic constraint indexes and the
// 17 lookup_ indexes out of the 22 compared here.
std::vector<std::string> userIndexes() {
  return queryTexts(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY rowid");
}

// Opens a guard for this one read. It yields nullopt for an absent key, and also when the
// connection is closed, as MetaOperationsFailWhenClosed shows.
std::optional<std::string> meta(const std::string& key) {
  storage::DbGuard guard;
  return storage::metaGet(guard.db(), key);
}

// Accepts only the characters 0-9 and a-f, so uppercase hex fails. An empty string passes, because
// all_of over an empty range is true.
bool isLowerHex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Passes an empty function for each of the four steps. Hooks installed by tests capture test
// locals by reference, and those would refer to destroyed objects if a hook stayed installed for
// the next test's start-up.
void resetStartupSteps() {
  for (auto step : {storage::StartupStep::FieldDictionary, storage::StartupStep::ChangeHistory,
                    storage::StartupStep::DisplayAssets, storage::StartupStep::OrganizationLog}) {
    storage::setStartupStep(step, {});
  }
}

// Fixture for tests that open the database at the fixture's dbPath. ColumnPassTest does not use
// it, because it never opens a file.
class SchemaTest : public storage_test::StorageFixture {
 protected:
  // Runs after every test, so hooks set by one test never reach the start-up of the next one.
  void TearDown() override {
    resetStartupSteps();
    StorageFixture::TearDown();
  }

  // Closes and opens the same file again: a second process start.
  void restart() {
    // Closing first means openDatabase goes through the whole start-up sequence again on a file
    // that is already current.
    storage::close();
    openDatabase();
  }
};

// A file that does not exist yet must come out with exactly the tables listed in kExpectedTables,
// in that order, each with exactly its listed columns.
TEST_F(SchemaTest, FreshFileHasEveryTableAndColumn) {
  openDatabase();

  std::vector<std::string> expectedNames;
  for (const auto& table : kExpectedTables) expectedNames.push_back(table.name);
  // Pins the list length. A table added to the schema without updating kExpectedTables then fails
  // here rather than passing unnoticed.
  ASSERT_EQ(expectedNames.size(), 41u);
  EXPECT_EQ(userTables(), expectedNames);

  for (const auto& table : kExpectedTables) {
    // The table name is streamed into the failure message, so a mismatch says which of the 41
    // tables differs.
    EXPECT_EQ(sorted(columnNames(table.name)), sorted(table.columns)) << table.name;
  }
}

// Checks the 22 idx_ indexes: their creation order, the table each one belongs to, which of them
// is unique, and that descending key parts are kept.
TEST_F(SchemaTest, FreshFileHasEveryIndexInOrder) {
  openDatabase();

  std::vector<std::string> expectedNames;
  for (const auto& [name, table] : kExpectedIndexes) expectedNames.push_back(name);
  // Like the table count, this pins kExpectedIndexes so that a new index forces the list to be
  // updated.
  ASSERT_EQ(expectedNames.size(), 22u);
  EXPECT_EQ(userIndexes(), expectedNames);
  for (const auto& [name, table] : kExpectedIndexes) {
    // Builds the SQL by concatenation. The names come from the constant list, and none of them
    // contains a quote.
    EXPECT_EQ(queryTexts("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" + name + "'"),
              std::vector<std::string>{table})
        << name;
  }
  // Only the task id index is unique.
  EXPECT_EQ(
      queryTexts("SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE 'CREATE UNIQUE INDEX%'"),
      std::vector<std::string>{"idx_control_console_tasks_task_id"});
  // Descending key parts are kept (newest first scans).
  EXPECT_EQ(queryInt("SELECT desc FROM pragma_index_xinfo('idx_assets_status_last_collected') WHERE name = "
                     "'last_collected_at'"),
            1);
}

// Checks the declared type, NOT NULL flag and default of chosen columns, plus two table-level
// constraints on a fresh file.
TEST_F(SchemaTest, FreshFileKeepsColumnDefinitions) {
  openDatabase();

  // defaultValue holds the default text as SQLite reports it. String literals keep their quotes,
  // as in "'{}'", the keyword CURRENT_TIMESTAMP is bare, and nullopt means the column has no
  // default.
  struct Case {
    const char* table;
    const char* column;
    const char* type;
    bool notNull;
    std::optional<std::string> defaultValue;
  };
  const Case cases[] = {
      {"collection_snapshots", "raw_payload", "TEXT", true, "'{}'"},
      {"collection_snapshots", "batch_id", "INTEGER", false, std::nullopt},
      {"collection_snapshots", "manual_person_name", "TEXT", false, std::nullopt},
      {"device_result_rows", "auto_collected", "TEXT", true, "'是'"},
      {"control_console_tasks", "task_id", "TEXT", true, std::nullopt},
      {"assets", "linked_display_key", "TEXT", false, std::nullopt},
      {"asset_domain_records", "amount", "REAL", false, std::nullopt},
      {"schema_migrations", "applied_at", "TEXT", true, "CURRENT_TIMESTAMP"},
  };
  // ASSERT rather than EXPECT for the lookup, because the following lines dereference info.
  for (const auto& c : cases) {
    auto info = columnOf(c.table, c.column);
    ASSERT_TRUE(info) << c.table << "." << c.column;
    EXPECT_EQ(info->type, c.type) << c.table << "." << c.column;
    EXPECT_EQ(info->notNull, c.notNull) << c.table << "." << c.column;
    EXPECT_EQ(info->defaultValue, c.defaultValue) << c.table << "." << c.column;
  }
  // Table constraints: the people pair is unique, the layer key is composite.
  exec("INSERT INTO people (organization_id, employee_no, name) VALUES (1, '0001', 'a')");
  {
    // The first insert above used the same organization_id and employee_no, so this second one
    // must violate the pair's uniqueness. The error text is captured to confirm that this is the
    // reason.
    storage::DbGuard guard;
    std::string error;
    EXPECT_FALSE(guard->exec(
        "INSERT INTO people (organization_id, employee_no, name) VALUES (1, '0001', 'b')", &error));
    EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
  }
  // pk > 0 marks each column that belongs to the primary key, so a count of 2 shows that the layer
  // table's key is composite.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM pragma_table_info('collection_snapshot_layers') WHERE pk > 0"), 2);
}

TEST_F(SchemaTest, FreshFileRecordsVersionAndMeta) {
  openDatabase();

  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM schema_migrations"), 1);
  // The version value is compared as a whole number. The same digits appear as text in
  // schema.version below.
  EXPECT_EQ(queryInt("SELECT version FROM schema_migrations"), 2026050501);
  EXPECT_EQ(queryTexts("SELECT name FROM schema_migrations"),
            std::vector<std::string>{"native-core-schema-baseline"});
  EXPECT_FALSE(queryTexts("SELECT applied_at FROM schema_migrations").front().empty());

  EXPECT_EQ(meta("schema.version"), "2026050501");
  auto updatedAt = meta("schema.updatedAt");
  ASSERT_TRUE(updatedAt);
  // A 20-character UTC form such as 2024-01-02T03:04:05Z has 'T' at index 10 and ends in 'Z',
  // which is exactly what these three checks accept.
  ASSERT_EQ(updatedAt->size(), 20u) << *updatedAt;
  EXPECT_EQ((*updatedAt)[10], 'T');
  EXPECT_EQ(updatedAt->back(), 'Z');
  auto parsed = platform::parseTimestamp(*updatedAt);
  ASSERT_TRUE(parsed);
  // Allows 60 seconds of slack between the stored time and the test's own clock, so a slow start
  // still passes.
  EXPECT_LE(std::abs(static_cast<long long>(*parsed - platform::nowSeconds())), 60);
  // Nothing else is written at start-up; the installation id is made on first request.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM zazidarore_runtime_meta"), 2);
}

// Simulates a file from an older layout. Its assets table lacks linked_display_key and
// linked_host_asset_id, and its collection_snapshots table lacks the six columns that only the
// column pass adds. Each table holds one row that must survive the upgrade.
TEST_F(SchemaTest, OlderAssetsAndSnapshotsAreUpgradedInPlace) {
  // Written straight to the file before any connection is opened, so the start-up finds these
  // tables already present and must upgrade them instead of creating them.
  execOnFile(dbPath(), R"sql(
    CREATE TABLE assets (id INTEGER PRIMARY KEY AUTOINCREMENT, asset_no TEXT, computer_name TEXT,
      serial_number TEXT, vendor TEXT, model TEXT, category_name TEXT,
      status TEXT NOT NULL DEFAULT 'active', image_url TEXT, location_name TEXT, supplier_name TEXT,
      depreciation_name TEXT, purchase_date TEXT, warranty_date TEXT, description TEXT,
      assigned_organization_id INTEGER, assigned_department_id INTEGER, assigned_person_id INTEGER,
      assigned_organization_name TEXT, assigned_department_name TEXT, assigned_person_name TEXT,
      last_collected_at TEXT, collection_count INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO assets (asset_no, computer_name, category_name, collection_count)
      VALUES ('A-0001', 'pc-01', 'Desktop', 3);
    CREATE TABLE collection_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, organization_id INTEGER,
      department_id INTEGER, person_id INTEGER, asset_id INTEGER, device_endpoint_id TEXT, rules_version TEXT,
      capabilities_json TEXT NOT NULL DEFAULT '[]', failure_reason_code TEXT,
      collected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    INSERT INTO collection_snapshots (asset_id, rules_version, collected_at) VALUES (1, 'r7', '2024-01-02 03:04:05');
  )sql");

  openDatabase();

  // The added column is nullable and has no default, so the existing row gets NULL, which the
  // concatenation below shows as 'null'.
  auto display = columnOf("assets", "linked_display_key");
  ASSERT_TRUE(display);
  EXPECT_EQ(display->type, "TEXT");
  EXPECT_FALSE(display->notNull);
  EXPECT_EQ(display->defaultValue, std::nullopt);
  auto host = columnOf("assets", "linked_host_asset_id");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->type, "INTEGER");

  // These indexes, two of them on assets, exist after the upgrade.
  // FailingColumnStopsBeforeTheIndexes shows that indexes are created only once the column pass
  // has succeeded.
  for (const char* index : {"idx_assets_category_display_key", "idx_assets_linked_host_asset_id",
                            "idx_assets_status_last_collected", "idx_collection_snapshots_asset_collected"}) {
    EXPECT_EQ(queryInt(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") +
                       index + "'"),
              1)
        << index;
  }

  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(queryTexts("SELECT asset_no || '|' || computer_name || '|' || collection_count || '|' || "
                       "IFNULL(linked_display_key, 'null') FROM assets"),
            std::vector<std::string>{"A-0001|pc-01|3|null"});

  // The six columns that only the column pass adds, with the row kept and the defaults applied.
  for (const auto& table : kExpectedTables) {
    // Picks the single collection_snapshots entry out of the expected list and compares its full
    // column set with the upgraded table.
    if (table.name != "collection_snapshots") continue;
    EXPECT_EQ(sorted(columnNames(table.name)), sorted(table.columns));
  }
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM collection_snapshots"), 1);
  // The old row keeps rules_version 'r7' and its collected_at. raw_payload takes the pass default
  // '{}', and batch_id is NULL, giving "r7|2024-01-02 03:04:05|{}|null".
  EXPECT_EQ(queryTexts("SELECT rules_version || '|' || collected_at || '|' || raw_payload || '|' || "
                       "IFNULL(batch_id, 'null') FROM collection_snapshots"),
            std::vector<std::string>{"r7|2024-01-02 03:04:05|{}|null"});

  // The tables that were absent from the older file are created fresh, so the totals match a new
  // file.
  EXPECT_EQ(userTables().size(), 41u);
  EXPECT_EQ(userIndexes().size(), 22u);
  EXPECT_EQ(meta("schema.version"), "2026050501");
}

// A required column with no default in the table text must still be addable to a table that
// already holds rows.
TEST_F(SchemaTest, OldRequiredColumnsAreAddedWithTheirDefaults) {
  // An old task table holding only its key and one row. Every other column has to come from the
  // column pass.
  execOnFile(dbPath(), R"sql(
    CREATE TABLE control_console_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT);
    INSERT INTO control_console_tasks DEFAULT VALUES;
  )sql");

  openDatabase();

  auto taskId = columnOf("control_console_tasks", "task_id");
  ASSERT_TRUE(taskId);
  EXPECT_EQ(taskId->type, "TEXT");
  EXPECT_TRUE(taskId->notNull);
  EXPECT_EQ(taskId->defaultValue, "''");
  // In SQLite, || with a NULL operand yields NULL. A non-NULL result therefore shows that every
  // one of these columns got a value on the old row: '' for task_id, action_key and message,
  // 'queued', 0 and '{}'.
  EXPECT_EQ(queryTexts(
                "SELECT task_id || '|' || action_key || '|' || state || '|' || progress || '|' || message || "
                "'|' || payload_json FROM control_console_tasks"),
            std::vector<std::string>{"||queued|0||{}"});
  // The old row cannot get a creation time it never had; the column is there for new rows.
  auto createdAt = columnOf("control_console_tasks", "created_at");
  // Only the type is checked here. On a table that already has rows, a CURRENT_TIMESTAMP column
  // arrives without NOT NULL or a default, as EnsureColumnAddsTimestampColumnToFilledTable shows.
  ASSERT_TRUE(createdAt);
  EXPECT_EQ(createdAt->type, "TEXT");

  // Uniqueness of the task id now comes from the unique index.
  exec("INSERT INTO control_console_tasks (task_id, action_key) VALUES ('t-1', 'backup')");
  storage::DbGuard guard;
  std::string error;
  // SQLite's ADD COLUMN cannot carry UNIQUE, so this duplicate is rejected by
  // idx_control_console_tasks_task_id, the only unique idx_ index.
  EXPECT_FALSE(guard->exec(
      "INSERT INTO control_console_tasks (task_id, action_key) VALUES ('t-1', 'restore')", &error));
  EXPECT_NE(error.find("UNIQUE"), std::string::npos) << error;
}

// Covers every table in kLegacyBases at once. Each gets its oldest layout and one row, then must
// end with the full current column set.
TEST_F(SchemaTest, FilledLegacyTablesGainEveryColumn) {
  // One row in every table the column pass covers, each holding only the columns its oldest layout had.
  std::string script;
  for (const auto& base : kLegacyBases) {
    std::string columns;
    for (const auto& column : base.columns) {
      if (!columns.empty()) columns += ", ";
      // id becomes the rowid key. Other columns are declared without a type, which SQLite accepts.
      columns += column == "id" ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : column;
    }
    // A table needs at least one column. collection_device_group_members had none to begin with,
    // so a placeholder column is used, and it is expected to remain after the upgrade.
    if (columns.empty()) columns = "legacy_note TEXT";
    script += "CREATE TABLE " + base.name + " (" + columns + ");\n";
    // One row per table forces every ADD COLUMN down the filled-table path, where defaults must
    // fill the existing row.
    script += "INSERT INTO " + base.name + " DEFAULT VALUES;\n";
  }
  execOnFile(dbPath(), script);

  openDatabase();

  std::map<std::string, std::vector<std::string>> expected;
  for (const auto& table : kExpectedTables) expected[table.name] = table.columns;
  for (const auto& base : kLegacyBases) {
    // A copy, so adding the placeholder column does not change the shared map.
    std::vector<std::string> want = expected.at(base.name);
    if (base.columns.empty()) want.push_back("legacy_note");
    EXPECT_EQ(sorted(columnNames(base.name)), sorted(want)) << base.name;
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM " + base.name), 1) << base.name;
  }
  // The tables absent from kLegacyBases are created fresh, so the totals match a new file.
  EXPECT_EQ(userTables().size(), 41u);
  EXPECT_EQ(userIndexes().size(), 22u);
  EXPECT_EQ(meta("schema.version"), "2026050501");
  // Columns that the pass relaxes take their defaults on the old rows.
  EXPECT_EQ(queryTexts("SELECT stored_file_name || '|' || status || '|' || compatibility_matrix_json FROM "
                       "runtime_packages"),
            std::vector<std::string>{"|inactive|[]"});
  // entity_id has no default in the table text. The pass gives it "INTEGER NOT NULL DEFAULT 0", so
  // the old row reads 0.
  EXPECT_EQ(queryInt("SELECT entity_id FROM organization_operation_logs"), 0);
}

// Reopening a current file must leave the layout, the row counts, the other meta keys and the
// migration row untouched, and only rewrite schema.updatedAt.
TEST_F(SchemaTest, SecondStartChangesOnlyUpdatedAt) {
  openDatabase();
  // Sets a past applied_at and updatedAt so it can be seen whether the restart rewrites either of
  // them. Also adds rows so that counts() would show any seeding done on the second start.
  exec(
      "INSERT INTO assets (asset_no) VALUES ('A-1'); INSERT INTO organizations (name, code) VALUES ('Org', "
      "'01');"
      "UPDATE schema_migrations SET applied_at = '2001-02-03 04:05:06';"
      "UPDATE zazidarore_runtime_meta SET value = '2000-01-01T00:00:00Z' WHERE key = 'schema.updatedAt';");
  // Created before the snapshots, so the installation id is part of otherMeta and must survive the
  // restart.
  const std::string id = [] {
    storage::DbGuard guard;
    return storage::installationId(guard.db());
  }();

  // Takes in every schema object together with its SQL text. A dropped, re-created or altered
  // table or index would change this list.
  auto layout = [] {
    return queryTexts(
        "SELECT type || ' ' || name || ' ' || tbl_name || ' ' || IFNULL(sql, '') FROM sqlite_master "
        "ORDER BY rowid");
  };
  // Row counts per expected table, in list order, e.g. "assets=1".
  auto counts = [] {
    std::vector<std::string> out;
    for (const auto& table : kExpectedTables) {
      out.push_back(table.name + "=" + std::to_string(queryInt("SELECT COUNT(*) FROM " + table.name)));
    }
    return out;
  };
  // Every meta pair except the one key the restart is expected to change.
  auto otherMeta = [] {
    return queryTexts(
        "SELECT key || '=' || value FROM zazidarore_runtime_meta WHERE key <> 'schema.updatedAt' "
        "ORDER BY key");
  };
  const auto layoutBefore = layout();
  const auto countsBefore = counts();
  const auto metaBefore = otherMeta();

  // Runs the whole start-up a second time on the same file.
  restart();

  EXPECT_EQ(layout(), layoutBefore);
  EXPECT_EQ(counts(), countsBefore);
  EXPECT_EQ(otherMeta(), metaBefore);
  // The baseline migration row is neither inserted again nor stamped with a new time.
  EXPECT_EQ(queryTexts("SELECT applied_at FROM schema_migrations"),
            std::vector<std::string>{"2001-02-03 04:05:06"});
  auto updatedAt = meta("schema.updatedAt");
  ASSERT_TRUE(updatedAt);
  // Differs from the planted value, and the check below puts it within 60 seconds of now.
  EXPECT_NE(*updatedAt, "2000-01-01T00:00:00Z");
  auto parsed = platform::parseTimestamp(*updatedAt);
  ASSERT_TRUE(parsed);
  EXPECT_LE(std::abs(static_cast<long long>(*parsed - platform::nowSeconds())), 60);
  storage::DbGuard guard;
  // The stored id is read back, not generated again.
  EXPECT_EQ(storage::installationId(guard.db()), id);
}

// The installation id is absent after start-up. The first request generates and stores it, and
// later requests return the stored value.
TEST_F(SchemaTest, InstallationIdIsCreatedOnceAndKept) {
  openDatabase();
  storage::DbGuard guard;
  EXPECT_EQ(storage::metaGet(guard.db(), "telemetry.installationId"), std::nullopt);

  const std::string id = storage::installationId(guard.db());
  // The expected form is a 6-character prefix followed by 32 lowercase hex digits, 38 characters
  // in all.
  ASSERT_EQ(id.size(), 6u + 32u) << id;
  EXPECT_EQ(id.substr(0, 6), "tavik-");
  EXPECT_TRUE(isLowerHex(id.substr(6))) << id;
  EXPECT_EQ(storage::installationId(guard.db()), id);
  EXPECT_EQ(storage::metaGet(guard.db(), "telemetry.installationId"), id);

  // An empty stored value counts as missing.
  ASSERT_TRUE(storage::metaPut(guard.db(), "telemetry.installationId", ""));
  // The stored empty string leads to a new id. The next call returns that new id, which shows it
  // was stored.
  const std::string renewed = storage::installationId(guard.db());
  EXPECT_EQ(renewed.substr(0, 6), "tavik-");
  EXPECT_NE(renewed, id);
  EXPECT_EQ(storage::installationId(guard.db()), renewed);
}

// metaPut overwrites an existing key instead of adding a second value.
TEST_F(SchemaTest, MetaPutReplacesAndMetaGetReadsBack) {
  openDatabase();
  storage::DbGuard guard;
  EXPECT_EQ(storage::metaGet(guard.db(), "test.key"), std::nullopt);
  ASSERT_TRUE(storage::metaPut(guard.db(), "test.key", "one"));
  ASSERT_TRUE(storage::metaPut(guard.db(), "test.key", "two"));
  EXPECT_EQ(storage::metaGet(guard.db(), "test.key"), "two");
  ASSERT_TRUE(storage::metaPut(guard.db(), "test.empty", ""));
  // metaGet returns an empty value as "", unlike installationId, which treats an empty value as
  // missing.
  EXPECT_EQ(storage::metaGet(guard.db(), "test.empty"), "");
}

// After close, a guard still constructs. Reads then yield nullopt, and writes return false with
// error text.
TEST_F(SchemaTest, MetaOperationsFailWhenClosed) {
  openDatabase();
  storage::close();
  storage::DbGuard guard;
  // The key existed before close, so nullopt here comes from the closed connection, not from a
  // missing key.
  EXPECT_EQ(storage::metaGet(guard.db(), "schema.version"), std::nullopt);
  std::string error;
  EXPECT_FALSE(storage::metaPut(guard.db(), "x", "y", &error));
  EXPECT_FALSE(error.empty());
}

// Checks that the four start-up steps run in a fixed order, and only after all 22 idx_ indexes
// exist.
TEST_F(SchemaTest, StartupStepsRunInOrderAfterTheIndexes) {
  std::vector<std::string> calls;
  // Builds a hook that records its name and the idx_ index count at the moment it is called. It
  // returns true so the start-up goes on.
  auto record = [&calls](const char* name) {
    return [&calls, name](storage::Db& db, std::string&) {
      // Tables, columns and indexes are all in place before any backfill runs.
      storage::Statement count =
          db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
      // "-" would mean the count query returned no row. Otherwise the first column's integer is
      // appended, e.g. "org:22".
      calls.push_back(std::string(name) + ":" + (count.next() ? std::to_string(count.int64(0)) : "-"));
      return true;
    };
  };
  // Registered in reverse of the expected order, so the order observed must come from the
  // start-up, not from registration.
  storage::setStartupStep(storage::StartupStep::OrganizationLog, record("org"));
  storage::setStartupStep(storage::StartupStep::DisplayAssets, record("display"));
  storage::setStartupStep(storage::StartupStep::ChangeHistory, record("changes"));
  storage::setStartupStep(storage::StartupStep::FieldDictionary, record("dictionary"));

  openDatabase();

  EXPECT_EQ(calls, (std::vector<std::string>{"dictionary:22", "changes:22", "display:22", "org:22"}));
}

TEST_F(SchemaTest, FailingBackfillStepStopsStartup) {
  const storage::StartupStep mandatory[] = {storage::StartupStep::FieldDictionary,
                                            storage::StartupStep::ChangeHistory,
                                            storage::StartupStep::DisplayAssets};
  // Makes each of the three mandatory steps fail in turn.
  for (std::size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE(failing);
    // Each run gets its own empty directory, so every iteration starts from a file that does not
    // exist.
    storage_test::TempDir dir;
    std::vector<int> ran;
    for (std::size_t i = 0; i < 3; ++i) {
      // i and failing are captured by value, so each hook knows its own position. ran is captured
      // by reference and collects the call order.
      storage::setStartupStep(mandatory[i], [&ran, i, failing](storage::Db&, std::string& error) {
        ran.push_back(static_cast<int>(i));
        if (i != failing) return true;
        error = "backfill broke";
        return false;
      });
    }
    // Records 3 if the non-mandatory step is reached. It never should be, since a mandatory step
    // fails on every run.
    storage::setStartupStep(storage::StartupStep::OrganizationLog, [&ran](storage::Db&, std::string&) {
      ran.push_back(3);
      return true;
    });

    std::string error;
    // Opens the file directly instead of through the fixture, so the returned false and the error
    // text can be checked.
    EXPECT_FALSE(storage::openAndPrepare(dir.file("db.sqlite"), &error));
    EXPECT_NE(error.find("backfill broke"), std::string::npos) << error;
    std::vector<int> expected;
    // Steps after the failing one do not run. For failing = 1 the expected calls are {0, 1}.
    for (std::size_t i = 0; i <= failing; ++i) expected.push_back(static_cast<int>(i));
    EXPECT_EQ(ran, expected);
    // The connection stays open with the layout in place, but no version was recorded.
    EXPECT_EQ(userTables().size(), 41u);
    EXPECT_EQ(queryInt("SELECT COUNT(*) FROM schema_migrations"), 0);
    EXPECT_EQ(meta("schema.version"), std::nullopt);
    // Closes the connection that the failed start left open before the next iteration's directory
    // is created.
    storage::close();
  }
}

TEST_F(SchemaTest, ThrowingBackfillStepStopsStartup) {
  // A hook that throws instead of returning false.
  storage::setStartupStep(storage::StartupStep::ChangeHistory, [](storage::Db&, std::string&) -> bool {
    throw std::runtime_error("history exploded");
  });
  std::string error;
  // The exception does not escape openAndPrepare. The call returns false and carries the
  // exception's message in error.
  EXPECT_FALSE(storage::openAndPrepare(dbPath(), &error));
  EXPECT_NE(error.find("history exploded"), std::string::npos) << error;
}

TEST_F(SchemaTest, OrganizationLogFailureDoesNotStopStartup) {
  bool ran = false;
  // Reports a failure through both the return value and the error text.
  storage::setStartupStep(storage::StartupStep::OrganizationLog, [&ran](storage::Db&, std::string& error) {
    ran = true;
    error = "organization log broke";
    return false;
  });

  // openDatabase is used here, so the start has to succeed even though this step reports a
  // failure.
  openDatabase();

  EXPECT_TRUE(ran);
  // The version is recorded despite the failure, which shows this step is not required for
  // start-up.
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM schema_migrations"), 1);
  EXPECT_EQ(meta("schema.version"), "2026050501");
}

TEST_F(SchemaTest, FailingColumnStopsBeforeTheIndexes) {
  // A view where a table is expected cannot take a new column.
  execOnFile(dbPath(), "CREATE VIEW assets AS SELECT 1 AS id;");
  // Set only if the start-up gets past the column pass.
  bool backfillRan = false;
  storage::setStartupStep(storage::StartupStep::FieldDictionary, [&backfillRan](storage::Db&, std::string&) {
    backfillRan = true;
    return true;
  });

  std::string error;
  // ALTER TABLE cannot add a column to a view, so the first missing column of assets in pass order
  // makes the start-up fail.
  EXPECT_FALSE(storage::openAndPrepare(dbPath(), &error));
  // The error names the table and column. asset_no is the first assets column not in that table's
  // base list.
  EXPECT_NE(error.find("assets.asset_no"), std::string::npos) << error;
  // No backfill ran, no index was created and no version was written: the start-up stopped right
  // at the column pass.
  EXPECT_FALSE(backfillRan);
  EXPECT_TRUE(userIndexes().empty());
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM schema_migrations"), 0);
  // Columns of tables earlier in the pass were added before the stop.
  EXPECT_TRUE(columnOf("release_tokens", "token"));
}

// ensureColumn checks whether the column is present and runs ALTER TABLE only when it is not.
TEST_F(SchemaTest, EnsureColumnAddsOnlyMissingColumns) {
  openDatabase();
  exec("CREATE TABLE probe (id INTEGER PRIMARY KEY); INSERT INTO probe DEFAULT VALUES;");
  storage::DbGuard guard;
  std::string error;

  // The table already has a row, so the NOT NULL column needs its constant default, and the
  // existing row reads 'none'.
  EXPECT_TRUE(storage::ensureColumn(guard.db(), "probe", "label", "TEXT NOT NULL DEFAULT 'none'", &error))
      << error;
  storage::Statement read = guard->prepare("SELECT label FROM probe");
  ASSERT_TRUE(read.next());
  EXPECT_EQ(read.text(0), "none");
  // Replaces the statement with an empty one, dropping the prepared read before the following
  // schema changes.
  read = storage::Statement();

  // Present already: nothing is run, so even a definition SQLite would refuse succeeds.
  EXPECT_TRUE(storage::ensureColumn(guard.db(), "probe", "label", "NOT A TYPE ((", &error));
  // id is present, so the PRIMARY KEY definition, which ADD COLUMN would refuse, is never run.
  EXPECT_TRUE(storage::ensureColumn(guard.db(), "probe", "id", "INTEGER PRIMARY KEY", &error));

  // The name compare is exact: another spelling is missing, and SQLite then refuses the duplicate.
  error.clear();
  // The presence check treats LABEL as missing, but SQLite treats column names case-insensitively,
  // so the ALTER collides with label.
  EXPECT_FALSE(storage::ensureColumn(guard.db(), "probe", "LABEL", "TEXT", &error));
  EXPECT_NE(error.find("duplicate column name"), std::string::npos) << error;

  error.clear();
  // The error from SQLite is passed through in the error text.
  EXPECT_FALSE(storage::ensureColumn(guard.db(), "no_such_table", "x", "TEXT", &error));
  EXPECT_NE(error.find("no such table"), std::string::npos) << error;
}

// On a table with rows, a CURRENT_TIMESTAMP default is refused, and ensureColumn falls back to the
// plain type.
TEST_F(SchemaTest, EnsureColumnAddsTimestampColumnToFilledTable) {
  openDatabase();
  exec(
      "CREATE TABLE probe (id INTEGER PRIMARY KEY); CREATE TABLE empty_probe (id INTEGER PRIMARY KEY);"
      "INSERT INTO probe DEFAULT VALUES;");
  // A non-constant default. On a table with rows it cannot be added as written.
  const char* definition = "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP";
  {
    storage::DbGuard guard;
    std::string error;
    // An empty table takes the full definition.
    ASSERT_TRUE(storage::ensureColumn(guard.db(), "empty_probe", "created_at", definition, &error)) << error;
    // SQLite refuses a CURRENT_TIMESTAMP default on a filled table; the column still arrives, with its plain
    // type.
    ASSERT_TRUE(storage::ensureColumn(guard.db(), "probe", "created_at", definition, &error)) << error;
  }
  // The empty table got the whole definition: NOT NULL with the CURRENT_TIMESTAMP default.
  auto full = columnOf("empty_probe", "created_at");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->notNull);
  EXPECT_EQ(full->defaultValue, "CURRENT_TIMESTAMP");
  // The filled table got only TEXT. The column is nullable with no default, and the existing row
  // is kept.
  auto plain = columnOf("probe", "created_at");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->type, "TEXT");
  EXPECT_FALSE(plain->notNull);
  EXPECT_EQ(queryInt("SELECT COUNT(*) FROM probe"), 1);
}

}  // namespace

namespace {

// The 17 lookup_ indexes must actually be chosen by the query planner for these reads.
TEST_F(SchemaTest, LookupIndexesServeThePerAssetAndPerEntityReads) {
  openDatabase();
  const auto lookups = queryTexts(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'lookup_%' ORDER BY name");
  // Pins the lookup index count, the same way the idx_ count is pinned.
  EXPECT_EQ(lookups.size(), 17u);
  storage::DbGuard guard;
  for (const char* query :
       {"SELECT * FROM device_result_rows WHERE asset_id = 1",
        "SELECT * FROM hardware_components WHERE asset_id = 1",
        "SELECT * FROM organization_operation_logs WHERE entity_type = 'company' AND entity_id = 1",
        "SELECT * FROM assets WHERE assigned_person_id = 1",
        // A page of the asset list reads its rows in list order instead of sorting the register.
        "SELECT a.id FROM assets a ORDER BY COALESCE(a.last_collected_at, '') DESC, a.id DESC LIMIT 50"}) {
    // Column 3 of EXPLAIN QUERY PLAN is the detail text. The details of all plan rows are joined,
    // so the index may show up on any of them.
    auto plan = guard.db().prepare(std::string("EXPLAIN QUERY PLAN ") + query);
    std::string detail;
    while (plan.next()) detail += plan.text(3);
    // Fails if the planner scans the table or uses an index from another family instead.
    EXPECT_NE(detail.find("USING INDEX lookup_"), std::string::npos) << query << ": " << detail;
  }
}

}  // namespace

namespace {

// Linear search that returns a copy of the first entry for the table and column, or nullopt if
// there is none.
std::optional<storage::ColumnSpec> passEntry(const std::vector<storage::ColumnSpec>& pass,
                                             const std::string& table, const std::string& column) {
  for (const auto& entry : pass) {
    if (entry.table == table && entry.column == column) return entry;
  }
  return std::nullopt;
}

// Checks the column pass itself, without opening any file: what it covers, its order and the rules
// that shape each definition.
TEST(ColumnPassTest, IsDerivedFromTheTableTextsWithTheUpgradeRules) {
  std::string error;
  // An empty pass means columnPass could not build it, and error then explains why.
  const std::vector<storage::ColumnSpec> pass = storage::columnPass(&error);
  ASSERT_FALSE(pass.empty()) << error;
  // Pins the total number of column entries across all covered tables.
  EXPECT_EQ(pass.size(), 310u);

  std::map<std::string, std::vector<std::string>> layout;
  for (const auto& table : kExpectedTables) layout[table.name] = table.columns;
  std::vector<std::string> tables;
  for (const auto& entry : pass) {
    // Every column of the pass is one of the current layout, and its definition is one ALTER TABLE accepts.
    ASSERT_TRUE(layout.count(entry.table)) << entry.table;
    const auto& columns = layout.at(entry.table);
    EXPECT_NE(std::find(columns.begin(), columns.end(), entry.column), columns.end())
        << entry.table << "." << entry.column;
    EXPECT_EQ(entry.definition.find("PRIMARY KEY"), std::string::npos) << entry.table << "." << entry.column;
    EXPECT_EQ(entry.definition.find("UNIQUE"), std::string::npos) << entry.table << "." << entry.column;
    if (entry.definition.find("NOT NULL") != std::string::npos) {
      EXPECT_NE(entry.definition.find("DEFAULT"), std::string::npos) << entry.table << "." << entry.column;
    }
    // Adds a table only when it differs from the previous entry. A table whose entries were split
    // into two runs would appear twice and fail the comparison below.
    if (tables.empty() || tables.back() != entry.table) tables.push_back(entry.table);
  }
  // One run per table, in the order of the legacy layouts (the pass order).
  std::vector<std::string> legacyTables;
  for (const auto& base : kLegacyBases) legacyTables.push_back(base.name);
  // The pass covers exactly the tables of kLegacyBases, in the same order.
  // FailingColumnStopsBeforeTheIndexes relies on this order, with release_tokens before assets.
  EXPECT_EQ(tables, legacyTables);

  // The rules, one column each: the table text's definition where ALTER TABLE takes it ...
  EXPECT_EQ(passEntry(pass, "collector_reports", "capabilities_json")->definition,
            "TEXT NOT NULL DEFAULT '[]'");
  // Nullable with no default in the table text, so it is kept as the bare type.
  EXPECT_EQ(passEntry(pass, "assets", "linked_display_key")->definition, "TEXT");
  EXPECT_EQ(passEntry(pass, "collector_logs", "created_at")->definition,
            "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP");
  // ... a required column without default either keeps NOT NULL with the zero of its type ...
  EXPECT_EQ(passEntry(pass, "control_console_tasks", "task_id")->definition, "TEXT NOT NULL DEFAULT ''");
  EXPECT_EQ(passEntry(pass, "organization_operation_logs", "entity_id")->definition,
            "INTEGER NOT NULL DEFAULT 0");
  EXPECT_EQ(passEntry(pass, "asset_configuration_changes", "snapshot_id")->definition,
            "INTEGER NOT NULL DEFAULT 0");
  // ... or arrives with its plain type, UNIQUE dropped in both cases.
  EXPECT_EQ(passEntry(pass, "hardware_projections", "asset_id")->definition, "INTEGER");
  // Without NOT NULL and a default here, the column arrives as its bare type.
  EXPECT_EQ(passEntry(pass, "collection_device_groups", "name")->definition, "TEXT");
  EXPECT_EQ(passEntry(pass, "offline_import_items", "status")->definition, "TEXT");
  // Primary keys and the columns older layouts already had are not added.
  EXPECT_FALSE(passEntry(pass, "assets", "id"));
  EXPECT_FALSE(passEntry(pass, "field_dictionary_entries", "field_key"));
  EXPECT_FALSE(passEntry(pass, "assets", "created_at"));
  EXPECT_FALSE(passEntry(pass, "runtime_packages", "version"));
  EXPECT_FALSE(passEntry(pass, "collection_snapshot_layers", "layer_type"));
  // Tables the pass does not cover.
  for (const char* table :
       {"organizations", "people", "departments", "schema_migrations", "demo_data_registry"}) {
    // These tables are always created whole, never upgraded column by column.
    EXPECT_EQ(std::count(tables.begin(), tables.end(), table), 0) << table;
  }
  // The six columns that only the pass adds come last in their table.
  std::vector<std::string> snapshotColumns;
  for (const auto& entry : pass) {
    if (entry.table == "collection_snapshots") snapshotColumns.push_back(entry.column);
  }
  // Guards the subtraction below, which needs at least six entries.
  ASSERT_GE(snapshotColumns.size(), 6u);
  // The last six collection_snapshots entries, in this exact order.
  EXPECT_EQ(std::vector<std::string>(snapshotColumns.end() - 6, snapshotColumns.end()),
            (std::vector<std::string>{"batch_id", "release_token_id", "manual_person_name",
                                      "collector_version", "runtime_version", "raw_payload"}));
  // Required with a constant default, so the old rows receive '{}'.
  EXPECT_EQ(passEntry(pass, "collection_snapshots", "raw_payload")->definition, "TEXT NOT NULL DEFAULT '{}'");
}

// Builds the same filled legacy file as FilledLegacyTablesGainEveryColumn, then checks each added
// column against its pass definition.
TEST_F(SchemaTest, FilledLegacyTablesGetThePassDefinitions) {
  std::string script;
  for (const auto& base : kLegacyBases) {
    std::string columns;
    for (const auto& column : base.columns) {
      if (!columns.empty()) columns += ", ";
      columns += column == "id" ? "id INTEGER PRIMARY KEY AUTOINCREMENT" : column;
    }
    if (columns.empty()) columns = "legacy_note TEXT";
    script += "CREATE TABLE " + base.name + " (" + columns + ");\n";
    script += "INSERT INTO " + base.name + " DEFAULT VALUES;\n";
  }
  execOnFile(dbPath(), script);

  openDatabase();

  // Every entry is checked on a table that holds a row, so all additions went through the
  // filled-table path.
  for (const auto& entry : storage::columnPass()) {
    SCOPED_TRACE(entry.table + "." + entry.column + " " + entry.definition);
    auto info = columnOf(entry.table, entry.column);
    ASSERT_TRUE(info);
    const std::string& definition = entry.definition;
    // The type is the first word of the definition: "TEXT NOT NULL DEFAULT '[]'" gives TEXT.
    // "INTEGER" has no space, so find returns npos and substr keeps the whole word.
    EXPECT_EQ(info->type, definition.substr(0, definition.find(' ')));
    // A filled table cannot take a CURRENT_TIMESTAMP default: such a column arrives with its plain type.
    if (definition.find("CURRENT_TIMESTAMP") != std::string::npos) {
      // NOT NULL and the default are dropped together in this case.
      EXPECT_FALSE(info->notNull);
      EXPECT_EQ(info->defaultValue, std::nullopt);
      continue;
    }
    // NOT NULL is expected exactly when the definition contains it.
    EXPECT_EQ(info->notNull, definition.find("NOT NULL") != std::string::npos);
    // The offset 8 skips "DEFAULT ", so "TEXT NOT NULL DEFAULT '[]'" yields "'[]'", matching
    // SQLite's reported default text with its quotes.
    const auto at = definition.find("DEFAULT ");
    EXPECT_EQ(info->defaultValue,
              at == std::string::npos ? std::nullopt : std::optional<std::string>(definition.substr(at + 8)));
  }
}

}  // namespace
