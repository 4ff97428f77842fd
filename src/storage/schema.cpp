/*
 * Defines the full database layout and brings any file up to it in one fixed sequence run by
 * prepareSchema. First the table texts run as one script. Then columnPass parses those same texts,
 * checks the upgrade rules against them and lists the columns that ensureColumn adds where a file
 * lacks them. The two index scripts, the start-up steps installed through setStartupStep, and a
 * version record with meta entries follow. The meta helpers read and write key/value rows of
 * zazidarore_runtime_meta, and installationId makes its id once and keeps it there.
 */
#include "storage/schema.h"

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/time.h"

namespace storage {
namespace {

// Tables, in creation order. Columns that older files lack are added by the column pass below, which is
// derived from these texts; six columns of collection_snapshots exist only through that pass.
const char* const kTableStatements[] = {
    R"sql(CREATE TABLE IF NOT EXISTS zazidarore_runtime_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collector_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    payload_json TEXT NOT NULL,
    collector_version TEXT,
    runtime_version TEXT,
    rules_version TEXT,
    capabilities_json TEXT NOT NULL DEFAULT '[]',
    failure_reason_code TEXT,
    collected_at TEXT,
    received_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collector_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    stage TEXT NOT NULL DEFAULT 'collector',
    status TEXT NOT NULL DEFAULT 'info',
    message TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS organization_operation_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT '',
    operator_name TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS audit_operation_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id INTEGER,
    entity_name TEXT,
    source TEXT NOT NULL DEFAULT 'manual',
    operator_name TEXT,
    batch_id INTEGER,
    affected_count INTEGER NOT NULL DEFAULT 1,
    detail TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS internal_telemetry_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_ip TEXT,
    request_location TEXT,
    operator_name TEXT,
    organization_name TEXT,
    domain TEXT NOT NULL,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id INTEGER,
    entity_name TEXT,
    source TEXT NOT NULL DEFAULT 'manual',
    affected_count INTEGER NOT NULL DEFAULT 1,
    company_count INTEGER NOT NULL DEFAULT 0,
    department_count INTEGER NOT NULL DEFAULT 0,
    person_count INTEGER NOT NULL DEFAULT 0,
    asset_count INTEGER NOT NULL DEFAULT 0,
    new_company_count INTEGER NOT NULL DEFAULT 0,
    new_department_count INTEGER NOT NULL DEFAULT 0,
    new_person_count INTEGER NOT NULL DEFAULT 0,
    new_asset_count INTEGER NOT NULL DEFAULT 0,
    detail TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS installation_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS organizations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    code TEXT NOT NULL UNIQUE,
    status TEXT NOT NULL DEFAULT 'active',
    description TEXT,
    parent_organization_id INTEGER,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS departments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    organization_id INTEGER NOT NULL,
    parent_department_id INTEGER,
    name TEXT NOT NULL,
    code TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS people (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    organization_id INTEGER NOT NULL,
    employee_no TEXT NOT NULL,
    name TEXT NOT NULL,
    email TEXT,
    mobile TEXT,
    employment_status TEXT NOT NULL DEFAULT 'active',
    manager_person_id INTEGER,
    primary_department_id INTEGER,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    UNIQUE(organization_id, employee_no)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    organization_id INTEGER NOT NULL,
    batch_name TEXT NOT NULL DEFAULT '',
    batch_code TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'active',
    selected_department_ids TEXT NOT NULL DEFAULT '[]',
    note TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    organization_id INTEGER,
    department_id INTEGER,
    person_id INTEGER,
    asset_id INTEGER,
    device_endpoint_id TEXT,
    rules_version TEXT,
    capabilities_json TEXT NOT NULL DEFAULT '[]',
    failure_reason_code TEXT,
    collected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_snapshot_layers (
    snapshot_id INTEGER NOT NULL,
    layer_type TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    schema_version INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(snapshot_id, layer_type)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS field_dictionary_entries (
    field_key TEXT PRIMARY KEY,
    field_group TEXT NOT NULL,
    field_name TEXT NOT NULL,
    display_label TEXT NOT NULL,
    value_unit TEXT,
    value_type TEXT NOT NULL DEFAULT 'text',
    field_source TEXT,
    collection_path TEXT,
    confidence_level TEXT NOT NULL DEFAULT 'medium',
    applicability_scope TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_configuration_changes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    asset_id INTEGER NOT NULL,
    snapshot_id INTEGER NOT NULL UNIQUE,
    previous_snapshot_id INTEGER,
    collected_at TEXT,
    previous_collected_at TEXT,
    change_count INTEGER NOT NULL DEFAULT 0,
    summary TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_configuration_change_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    change_id INTEGER NOT NULL,
    field_key TEXT,
    field_group TEXT NOT NULL,
    field_name TEXT NOT NULL,
    previous_value TEXT NOT NULL DEFAULT '',
    current_value TEXT NOT NULL DEFAULT '',
    diff_type TEXT NOT NULL DEFAULT 'modified',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_plan_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id INTEGER,
    organization_id INTEGER,
    frozen_department_id INTEGER,
    person_id INTEGER,
    employee_no TEXT,
    person_name TEXT,
    frozen_organization_name TEXT,
    frozen_department_name TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_device_groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_device_group_members (
    group_id INTEGER NOT NULL,
    device_endpoint_id INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY(group_id, device_endpoint_id)
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_scheduler_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    group_id INTEGER,
    device_endpoint_id INTEGER NOT NULL,
    device_key TEXT,
    asset_id INTEGER,
    status TEXT NOT NULL DEFAULT 'queued',
    priority INTEGER NOT NULL DEFAULT 0,
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 3,
    next_run_at TEXT,
    last_heartbeat_at TEXT,
    last_collected_at TEXT,
    offline_import_batch_id INTEGER,
    last_error TEXT,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS collection_scheduler_heartbeats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id INTEGER NOT NULL,
    device_endpoint_id INTEGER,
    device_key TEXT,
    status TEXT NOT NULL DEFAULT 'running',
    message TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS release_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id INTEGER,
    plan_item_id INTEGER,
    organization_id INTEGER,
    organization_name TEXT,
    department_name TEXT,
    person_id INTEGER,
    employee_no TEXT,
    person_name TEXT,
    batch_name TEXT,
    batch_code TEXT,
    token TEXT,
    status TEXT NOT NULL DEFAULT 'active',
    note TEXT,
    expires_at TEXT,
    download_count INTEGER NOT NULL DEFAULT 0,
    last_downloaded_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS agent_confirmations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    organization_id INTEGER,
    department_id INTEGER,
    person_id INTEGER,
    employee_no TEXT,
    person_name TEXT,
    device_state TEXT,
    operator_name TEXT,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    asset_no TEXT,
    computer_name TEXT,
    serial_number TEXT,
    vendor TEXT,
    model TEXT,
    category_name TEXT,
    linked_display_key TEXT,
    linked_host_asset_id INTEGER,
    status TEXT NOT NULL DEFAULT 'active',
    image_url TEXT,
    location_name TEXT,
    supplier_name TEXT,
    depreciation_name TEXT,
    purchase_date TEXT,
    warranty_date TEXT,
    description TEXT,
    assigned_organization_id INTEGER,
    assigned_department_id INTEGER,
    assigned_person_id INTEGER,
    assigned_organization_name TEXT,
    assigned_department_name TEXT,
    assigned_person_name TEXT,
    last_collected_at TEXT,
    collection_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS hardware_projections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    asset_id INTEGER NOT NULL UNIQUE,
    operating_system TEXT,
    cpu TEXT,
    memory TEXT,
    disk TEXT,
    network TEXT,
    raw_summary TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS hardware_components (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    asset_id INTEGER NOT NULL,
    snapshot_id INTEGER,
    component_type TEXT NOT NULL,
    component_key TEXT,
    vendor TEXT,
    model TEXT,
    serial_number TEXT,
    capacity_bytes INTEGER,
    speed_text TEXT,
    interface_type TEXT,
    physical_type TEXT,
    filtered INTEGER NOT NULL DEFAULT 0,
    filter_reason TEXT,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    source TEXT NOT NULL DEFAULT 'collector',
    collected_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS display_assets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    display_key TEXT,
    asset_id INTEGER,
    vendor TEXT,
    model TEXT,
    serial_number TEXT,
    manufacture_week INTEGER,
    manufacture_year INTEGER,
    edid_hash TEXT,
    edid_raw_json TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_connections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    host_asset_id INTEGER NOT NULL,
    connected_asset_id INTEGER NOT NULL,
    connection_type TEXT NOT NULL,
    snapshot_id INTEGER,
    first_seen_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_seen_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    metadata_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS device_result_rows (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    asset_id INTEGER NOT NULL,
    field_key TEXT,
    field_group TEXT NOT NULL,
    field_name TEXT NOT NULL,
    field_value TEXT,
    source TEXT NOT NULL DEFAULT 'collector',
    field_source TEXT,
    field_status TEXT NOT NULL DEFAULT 'collected',
    auto_collected TEXT NOT NULL DEFAULT '是',
    failure_reason_code TEXT,
    kernel_version TEXT,
    collected_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS device_endpoints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_key TEXT,
    hostname TEXT,
    ip_address TEXT,
    asset_id INTEGER,
    last_seen_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS offline_import_batches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    imported_by TEXT NOT NULL,
    source TEXT NOT NULL DEFAULT 'offline-json',
    status TEXT NOT NULL DEFAULT 'processing',
    total_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    failure_count INTEGER NOT NULL DEFAULT 0,
    duplicate_count INTEGER NOT NULL DEFAULT 0,
    idempotency_key TEXT,
    assignment_json TEXT NOT NULL DEFAULT '{}',
    precheck_json TEXT NOT NULL DEFAULT '{}',
    retried_from_batch_id INTEGER,
    note TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    completed_at TEXT
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS offline_import_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id INTEGER NOT NULL,
    file_name TEXT NOT NULL,
    device_key TEXT,
    asset_id INTEGER,
    snapshot_id INTEGER,
    sha256 TEXT,
    idempotency_key TEXT,
    duplicate_of_item_id INTEGER,
    retry_of_item_id INTEGER,
    preview_json TEXT NOT NULL DEFAULT '{}',
    validation_json TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL,
    message TEXT,
    raw_payload TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    processed_at TEXT
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_support_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL,
    code TEXT NOT NULL,
    name TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    description TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_domain_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    type TEXT NOT NULL,
    code TEXT NOT NULL,
    title TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active',
    asset_id INTEGER,
    asset_no TEXT,
    owner_name TEXT,
    quantity INTEGER NOT NULL DEFAULT 1,
    amount REAL,
    vendor TEXT,
    started_at TEXT,
    due_at TEXT,
    description TEXT,
    metadata TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS asset_domain_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    record_id INTEGER NOT NULL,
    action TEXT NOT NULL,
    from_status TEXT,
    to_status TEXT,
    quantity_delta INTEGER,
    note TEXT,
    operator_name TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS runtime_packages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    version TEXT NOT NULL UNIQUE,
    stored_file_name TEXT NOT NULL,
    original_file_name TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    sha256 TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'inactive',
    rollout_channel TEXT NOT NULL DEFAULT 'stable',
    rollout_phase TEXT NOT NULL DEFAULT 'general',
    minimum_collector_version TEXT,
    minimum_schema_version INTEGER,
    compatibility_matrix_json TEXT NOT NULL DEFAULT '[]',
    migration_script_json TEXT NOT NULL DEFAULT '{}',
    rollback_package_id INTEGER,
    note TEXT,
    components_json TEXT NOT NULL DEFAULT '[]',
    activated_at TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS runtime_sync_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    remote_version TEXT NOT NULL,
    action TEXT NOT NULL,
    status TEXT NOT NULL,
    message TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS control_console_tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL UNIQUE,
    action_key TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'queued',
    progress INTEGER NOT NULL DEFAULT 0,
    message TEXT NOT NULL DEFAULT '',
    payload_json TEXT NOT NULL DEFAULT '{}',
    result_json TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS control_console_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    payload_json TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS demo_data_registry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_key TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
))sql",
};

// ---- the column pass ----
// Brings an older file up to the current layout: for each table below, in this order, every column of its
// table text that the file lacks is added with ALTER TABLE ADD COLUMN. The definition is the one of the table
// text, except where SQLite refuses it there: a PRIMARY KEY column is never added, UNIQUE is dropped (of
// those columns only control_console_tasks.task_id regains it, through its unique index), and a NOT NULL
// column without a default, which a filled table cannot take, arrives as the table's `Required` says. A
// CURRENT_TIMESTAMP default stays: `ensureColumn` falls back to the plain type when the table has rows.

// How a NOT NULL column without a default is added.
enum class Required {
  // Example: collection_device_groups.name is "TEXT NOT NULL UNIQUE"; with UNIQUE removed it is
  // NOT NULL without a default, so under this rule it is added as plain "TEXT" and rows already in
  // the table get NULL.
  Nullable,   // with its plain type ("TEXT")
  // Example: runtime_sync_logs.remote_version "TEXT NOT NULL" is added as "TEXT NOT NULL DEFAULT
  // ''", and organization_operation_logs.entity_id "INTEGER NOT NULL" as "INTEGER NOT NULL DEFAULT
  // 0".
  Defaulted,  // still NOT NULL, with the zero of its type: DEFAULT '' for TEXT, DEFAULT 0 otherwise
};

// One row of the pass per table; columnPass checks each row against the parsed table texts, so a
// misspelt table or kept column stops start-up with step 2 instead of being skipped.
struct TableUpgrade {
  // Must equal the name in a kTableStatements text exactly: columnPass finds the text by plain
  // string comparison.
  const char* table;
  // Decides only the NOT NULL columns that have no DEFAULT; every other column keeps its
  // definition, apart from UNIQUE.
  Required required;
  // Space-separated columns of the table text that the pass does not add: the oldest layout of the table
  // already had them. PRIMARY KEY columns are left out without being named here.
  const char* kept;
};

// Tables the pass covers, in the order it runs. A table not named here is only ever created whole.
const TableUpgrade kTableUpgrades[] = {
    {"collector_reports", Required::Nullable, "payload_json received_at"},
    {"collection_batches", Required::Nullable, "organization_id"},
    {"collection_snapshots", Required::Nullable, ""},
    {"collection_snapshot_layers", Required::Nullable, "snapshot_id layer_type"},
    {"field_dictionary_entries", Required::Defaulted, ""},
    {"asset_configuration_changes", Required::Defaulted, ""},
    {"asset_configuration_change_items", Required::Defaulted, ""},
    {"collection_plan_items", Required::Nullable, "frozen_department_id person_id"},
    {"collection_device_groups", Required::Nullable, ""},
    {"collection_device_group_members", Required::Nullable, ""},
    {"collection_scheduler_tasks", Required::Nullable, ""},
    {"collection_scheduler_heartbeats", Required::Nullable, ""},
    {"release_tokens", Required::Nullable, "person_id"},
    {"assets", Required::Nullable, "created_at updated_at"},
    {"hardware_projections", Required::Nullable, "created_at updated_at"},
    {"device_endpoints", Required::Nullable, "created_at updated_at"},
    {"device_result_rows", Required::Nullable, "created_at updated_at"},
    {"hardware_components", Required::Nullable,
     "interface_type physical_type metadata_json source collected_at created_at updated_at"},
    {"display_assets", Required::Nullable, "display_key edid_hash edid_raw_json created_at updated_at"},
    {"asset_connections", Required::Nullable,
     "snapshot_id first_seen_at last_seen_at metadata_json created_at updated_at"},
    {"offline_import_batches", Required::Nullable, "created_at"},
    {"offline_import_items", Required::Nullable, "created_at"},
    {"asset_support_items", Required::Nullable, ""},
    {"asset_domain_records", Required::Nullable, ""},
    {"asset_domain_events", Required::Nullable, ""},
    {"agent_confirmations", Required::Nullable, ""},
    {"runtime_packages", Required::Defaulted, "version"},
    {"runtime_sync_logs", Required::Defaulted, ""},
    {"control_console_tasks", Required::Defaulted, ""},
    {"control_console_events", Required::Defaulted, ""},
    {"organization_operation_logs", Required::Defaulted, ""},
    {"audit_operation_logs", Required::Defaulted, ""},
    {"collector_logs", Required::Nullable, ""},
};

// Columns that exist only through the pass (see kTableStatements), added after the table's other columns, in
// this order. A new file gets them here too.
const ColumnSpec kPassOnlyColumns[] = {
    {"collection_snapshots", "batch_id", "INTEGER"},
    {"collection_snapshots", "release_token_id", "INTEGER"},
    {"collection_snapshots", "manual_person_name", "TEXT"},
    {"collection_snapshots", "collector_version", "TEXT"},
    {"collection_snapshots", "runtime_version", "TEXT"},
    {"collection_snapshots", "raw_payload", "TEXT NOT NULL DEFAULT '{}'"},
};

// Strips spaces, tabs and line breaks at both ends; a view of nothing but those characters gives
// an empty view.
std::string_view trim(std::string_view text) {
  // The position of the first character that is not whitespace; the `last` found below is
  // inclusive, hence the +1 in the length.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// ASCII letters, digits and underscore only; the first other character ends a column name in
// parseTableText.
bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The words of a space-separated list.
std::vector<std::string_view> words(std::string_view list) {
  // Example: "payload_json received_at" gives two words; "" gives none, so a table row with no
  // kept columns keeps nothing.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < list.size()) {
    // find gives npos for the last word; min clamps it to the size so substr takes the rest.
    const std::size_t end = std::min(list.find(' ', at), list.size());
    // Skips the empty piece between two adjacent spaces.
    if (end > at) out.push_back(list.substr(at, end - at));
    // Past the separator; after the last word this lands beyond the size and ends the loop.
    at = end + 1;
  }
  return out;
}

// Views into the string literals of kTableStatements, so they stay valid for the whole run of the
// process.
struct TableText {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> columns;  // (name, definition) in text order
};

// Splits one "CREATE TABLE IF NOT EXISTS name (...)" text into its name and column definitions. Table
// constraints (PRIMARY KEY(...), UNIQUE(...)) are not columns and are left out. Empty name when the text has
// no such shape.
TableText parseTableText(std::string_view text) {
  TableText table;
  constexpr std::string_view kPrefix = "CREATE TABLE IF NOT EXISTS ";
  // The first '(' ends the table name and opens the body; rfind for ')' takes the final one, so
  // parentheses inside the body stay part of it.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  // Needs the exact prefix and a closing parenthesis after the opening one; anything else returns
  // a table with an empty name, which columnPass reports as unreadable.
  const bool shaped =
      text.substr(0, kPrefix.size()) == kPrefix && open != std::string_view::npos && close > open;
  if (!shaped) return table;
  const std::string_view body = text.substr(open + 1, close - open - 1);

  // Splits the body at commas that are neither inside parentheses nor inside quotes.
  std::vector<std::string_view> items;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Each apostrophe toggles quoting, so a comma inside a quoted default is never a separator;
    // the apostrophe characters themselves are then skipped.
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    // Depth keeps "PRIMARY KEY(snapshot_id, layer_type)" or "UNIQUE(organization_id, employee_no)"
    // one item, though it has a comma inside.
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last separator; the body has no trailing comma, so this is the final column
  // or constraint.
  items.push_back(body.substr(start));

  for (std::string_view item : items) {
    item = trim(item);
    std::size_t nameEnd = 0;
    while (nameEnd < item.size() && isIdentifierChar(item[nameEnd])) ++nameEnd;
    const std::string_view name = item.substr(0, nameEnd);
    // Table constraints begin with one of these keywords, and an item with no leading identifier
    // is not a column either; both are skipped.
    if (name.empty() || name == "PRIMARY" || name == "UNIQUE" || name == "CHECK" || name == "FOREIGN" ||
        name == "CONSTRAINT") {
      continue;
    }
    // Example: "    key TEXT PRIMARY KEY" becomes ("key", "TEXT PRIMARY KEY"); the definition is
    // everything after the name, trimmed.
    table.columns.emplace_back(name, trim(item.substr(nameEnd)));
  }
  // The text between the prefix and '(', trimmed, e.g. "schema_migrations" from its statement.
  table.name = trim(text.substr(kPrefix.size(), open - kPrefix.size()));
  return table;
}

// The definition the pass adds a column with; empty for a column it cannot add (PRIMARY KEY).
std::string upgradeDefinition(std::string_view definition, Required required) {
  // SQLite's ALTER TABLE ADD COLUMN cannot add a PRIMARY KEY column; the empty result makes
  // columnPass leave the column out.
  if (definition.find("PRIMARY KEY") != std::string_view::npos) return {};
  std::string result(definition);
  constexpr std::string_view kUnique = " UNIQUE";
  // Removes every " UNIQUE", which ADD COLUMN also refuses; only control_console_tasks.task_id
  // gets uniqueness back, through its unique index in kIndexScript.
  for (std::size_t at = result.find(kUnique); at != std::string::npos; at = result.find(kUnique)) {
    result.erase(at, kUnique.size());
  }
  // Plain substring searches on the definition; "DEFAULT CURRENT_TIMESTAMP" counts as having a
  // default, so such columns keep their definition here and ensureColumn relaxes them when needed.
  const bool notNull = result.find("NOT NULL") != std::string::npos;
  const bool hasDefault = result.find("DEFAULT") != std::string::npos;
  if (notNull && !hasDefault) {
    // The type is the first word of the definition, e.g. "TEXT" of "TEXT NOT NULL".
    std::string type = result.substr(0, result.find(' '));
    if (required == Required::Nullable) return type;
    // Only TEXT gets the empty string; any other type gets 0, which is the zero for INTEGER and
    // REAL alike.
    result += type == "TEXT" ? " DEFAULT ''" : " DEFAULT 0";
  }
  return result;
}

}  // namespace

// Returns the columns to ensure, in run order, or an empty list with the error set when the tables
// disagree with the rules; prepareSchema treats the empty list as that failure.
std::vector<ColumnSpec> columnPass(std::string* error) {
  // Sets the error (when one is asked for) and yields the empty list that marks the failure.
  auto broken = [error](const std::string& why) {
    if (error) *error = why;
    return std::vector<ColumnSpec>{};
  };
  // Every table text must parse, including those the pass never covers, so a malformed statement
  // is reported here rather than at a later lookup.
  std::vector<TableText> texts;
  for (const char* statement : kTableStatements) {
    texts.push_back(parseTableText(statement));
    if (texts.back().name.empty()) return broken(std::string("unreadable table text: ") + statement);
  }

  // Linear search, first match; the table list is small and this runs once per start.
  auto textOf = [&texts](std::string_view table) -> const TableText* {
    for (const TableText& text : texts) {
      if (text.name == table) return &text;
    }
    return nullptr;
  };
  // Compares the exact parsed column names, so case and spelling must match the table text.
  auto hasColumn = [](const TableText& text, std::string_view column) {
    return std::any_of(text.columns.begin(), text.columns.end(),
                       [column](const auto& entry) { return entry.first == column; });
  };

  // The rules must name only what the texts have, so a renamed column cannot silently drop out of the pass.
  for (const TableUpgrade& upgrade : kTableUpgrades) {
    // A rule naming a table that has no text stops the pass before anything is added.
    const TableText* text = textOf(upgrade.table);
    if (text == nullptr) return broken(std::string("no table text for ") + upgrade.table);
    // Each kept word must be a real column of the text; otherwise a renamed column would fall into
    // the pass unnoticed.
    for (std::string_view kept : words(upgrade.kept)) {
      if (!hasColumn(*text, kept)) {
        return broken(std::string(upgrade.table) + "." + std::string(kept) + " is not in its table text");
      }
    }
  }
  // A pass-only column must belong to a table the pass covers (or it would never be added), and
  // must not also be in the table text (or it would be added twice).
  for (const ColumnSpec& extra : kPassOnlyColumns) {
    const TableText* text = textOf(extra.table);
    const bool covered =
        std::any_of(std::begin(kTableUpgrades), std::end(kTableUpgrades),
                    [&extra](const TableUpgrade& upgrade) { return extra.table == upgrade.table; });
    if (text == nullptr || !covered || hasColumn(*text, extra.column)) {
      // ColumnSpec's table and column are concatenated with + here, so they are std::string,
      // unlike TableUpgrade's const char* fields.
      return broken(extra.table + "." + extra.column + " is not a column of the pass alone");
    }
  }

  // Built only after all checks pass, so a partial list is never returned.
  std::vector<ColumnSpec> pass;
  for (const TableUpgrade& upgrade : kTableUpgrades) {
    const std::vector<std::string_view> kept = words(upgrade.kept);
    // Columns in table-text order; textOf cannot return null here because the checks above found
    // every table.
    for (const auto& [column, definition] : textOf(upgrade.table)->columns) {
      // Kept columns existed in the oldest layout and are never altered.
      if (std::find(kept.begin(), kept.end(), column) != kept.end()) continue;
      std::string upgraded = upgradeDefinition(definition, upgrade.required);
      // An empty definition marks a PRIMARY KEY column, e.g. collection_snapshots.id, which is
      // skipped.
      if (!upgraded.empty()) pass.push_back({upgrade.table, std::string(column), std::move(upgraded)});
    }
    // Pass-only columns come after the table's own columns, in kPassOnlyColumns order; today only
    // collection_snapshots has them.
    for (const ColumnSpec& extra : kPassOnlyColumns) {
      if (extra.table == upgrade.table) pass.push_back(extra);
    }
  }
  return pass;
}

namespace {

// Created after the column pass, so every keyed column exists also in an upgraded file.
// Indexes for the per-asset, per-person and per-entity reads that run on every asset view, upload and log
// page; without them each of those reads scans its whole table.
constexpr const char* kLookupIndexScript = R"sql(
CREATE INDEX IF NOT EXISTS lookup_device_result_rows_asset ON device_result_rows (asset_id, id);
CREATE INDEX IF NOT EXISTS lookup_hardware_components_asset ON hardware_components (asset_id, id);
CREATE INDEX IF NOT EXISTS lookup_display_assets_asset ON display_assets (asset_id, id);
CREATE INDEX IF NOT EXISTS lookup_display_assets_key ON display_assets (display_key);
CREATE INDEX IF NOT EXISTS lookup_device_endpoints_asset ON device_endpoints (asset_id);
CREATE INDEX IF NOT EXISTS lookup_device_endpoints_key ON device_endpoints (device_key);
CREATE INDEX IF NOT EXISTS lookup_asset_connections_host ON asset_connections (host_asset_id, connected_asset_id);
CREATE INDEX IF NOT EXISTS lookup_asset_connections_connected ON asset_connections (connected_asset_id);
CREATE INDEX IF NOT EXISTS lookup_asset_configuration_changes_asset ON asset_configuration_changes (asset_id);
CREATE INDEX IF NOT EXISTS lookup_asset_configuration_change_items_change ON asset_configuration_change_items (change_id);
CREATE INDEX IF NOT EXISTS lookup_assets_assigned_person ON assets (assigned_person_id);
CREATE INDEX IF NOT EXISTS lookup_assets_asset_no ON assets (asset_no);
CREATE INDEX IF NOT EXISTS lookup_organization_logs_entity ON organization_operation_logs (entity_type, entity_id, id);
CREATE INDEX IF NOT EXISTS lookup_collection_plan_items_batch ON collection_plan_items (batch_id);
CREATE INDEX IF NOT EXISTS lookup_release_tokens_batch ON release_tokens (batch_id);
CREATE INDEX IF NOT EXISTS lookup_people_department ON people (primary_department_id);
CREATE INDEX IF NOT EXISTS lookup_assets_list_order ON assets (COALESCE(last_collected_at, '') DESC, id DESC);
)sql";

// Runs in step 3 after the column pass, so every indexed column exists. If an upgraded file
// already holds duplicate task_id values, SQLite refuses the unique index and step 3 fails.
constexpr const char* kIndexScript = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_status_last_collected ON assets (status, last_collected_at DESC);
CREATE INDEX IF NOT EXISTS idx_collection_snapshots_asset_collected ON collection_snapshots (asset_id, collected_at DESC);
CREATE INDEX IF NOT EXISTS idx_release_tokens_token ON release_tokens (token);
CREATE INDEX IF NOT EXISTS idx_release_tokens_public_self_service_active ON release_tokens (organization_id, person_id, note, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_confirmations_person_created ON agent_confirmations (person_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_agent_confirmations_org_department_created ON agent_confirmations (organization_id, department_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_offline_import_batches_status_created ON offline_import_batches (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_offline_import_items_batch_status ON offline_import_items (batch_id, status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_offline_import_items_idempotency ON offline_import_items (idempotency_key);
CREATE INDEX IF NOT EXISTS idx_audit_logs_domain_created ON audit_operation_logs (domain, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_logs_batch_created ON audit_operation_logs (batch_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_collection_device_group_members_group ON collection_device_group_members (group_id, device_endpoint_id);
CREATE INDEX IF NOT EXISTS idx_collection_scheduler_tasks_status_next_run ON collection_scheduler_tasks (status, next_run_at, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_collection_scheduler_tasks_device_key ON collection_scheduler_tasks (device_key, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_collection_scheduler_heartbeats_task_created ON collection_scheduler_heartbeats (task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_runtime_packages_status_activated ON runtime_packages (status, activated_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_control_console_tasks_task_id ON control_console_tasks (task_id);
CREATE INDEX IF NOT EXISTS idx_control_console_tasks_state_created ON control_console_tasks (state, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_control_console_events_type_created ON control_console_events (event_type, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_assets_category_display_key ON assets (category_name, linked_display_key);
CREATE INDEX IF NOT EXISTS idx_assets_linked_host_asset_id ON assets (linked_host_asset_id, category_name);
CREATE INDEX IF NOT EXISTS idx_collector_logs_stage_status_created ON collector_logs (stage, status, created_at DESC);
)sql";

// All table texts as one script, each ended by ";\n". IF NOT EXISTS leaves an existing table
// untouched, so an older table keeps its older columns for the pass to fill in.
std::string tableScript() {
  std::string script;
  for (const char* statement : kTableStatements) {
    script += statement;
    script += ";\n";
  }
  return script;
}

// "TEXT" for "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP"; empty when the definition has no such default.
std::string_view plainTypeOfTimestampColumn(std::string_view definition) {
  // Example: "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP" gives "TEXT"; "TEXT NOT NULL DEFAULT '{}'"
  // gives an empty view, and ensureColumn then has no fallback.
  if (definition.find("DEFAULT CURRENT_TIMESTAMP") == std::string_view::npos) return {};
  // The first word of the definition, which is its type.
  return definition.substr(0, definition.find(' '));
}

// The installed start-up steps, one slot per StartupStep value; the mutex guards installation
// against concurrent reads.
struct StartupSteps {
  std::mutex mutex;
  // Four slots, so each StartupStep value used as an index must be 0 to 3.
  std::array<StartupStepFn, 4> steps;
};

// A function-local static, constructed on first use; that construction is thread-safe in C++11 and
// later.
StartupSteps& startupSteps() {
  static StartupSteps instance;
  return instance;
}

// A step nobody installed succeeds. A step that throws counts as failed: start-up has no one above it to
// catch the exception.
bool runStartupStep(Db& db, StartupStep step, std::string& message) {
  // The step is copied under the mutex and run after releasing it. A long step thus never blocks
  // setStartupStep, and a step that itself calls setStartupStep cannot deadlock on the
  // non-recursive std::mutex.
  StartupStepFn fn;
  {
    auto& table = startupSteps();
    std::lock_guard lock(table.mutex);
    fn = table.steps[static_cast<std::size_t>(step)];
  }
  // An empty slot counts as success, so start-up runs even before any feature installed its step.
  if (!fn) return true;
  try {
    // The step writes its own failure text into message; it is returned unchanged when the step
    // returns false.
    return fn(db, message);
  } catch (const std::exception& e) {
    // The exception's text becomes the step's message, and the function falls through to return
    // false.
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  return false;
}

// Example: step "1 (tables)" with SQLite's "disk I/O error" stores "schema step 1 (tables): disk
// I/O error". Always returns false so a caller can return it directly; with a null error pointer
// only the false remains.
bool fail(std::string* error, const std::string& step, const std::string& message) {
  if (error) *error = "schema step " + step + ": " + message;
  return false;
}

}  // namespace

// Runs the steps in a fixed order and stops at the first failure; steps already done keep their
// effects. Rerunning on a file already current changes nothing but the version record time and
// schema.updatedAt, since every table, column and index step checks existence first.
bool prepareSchema(Db& db, std::string* error) {
  std::string message;
  // Step 1 creates whatever tables are missing; existing tables keep their layout.
  if (!db.exec(tableScript(), &message)) return fail(error, "1 (tables)", message);

  const std::vector<ColumnSpec> pass = columnPass(&message);
  // An empty list is how columnPass reports broken rules; message then holds its reason.
  if (pass.empty()) return fail(error, "2 (column list)", message);
  for (const ColumnSpec& entry : pass) {
    // Each entry is checked against the live table first, so only missing columns are altered.
    if (!ensureColumn(db, entry.table, entry.column, entry.definition, &message)) {
      return fail(error, "2 (column " + entry.table + "." + entry.column + ")", message);
    }
  }

  // The main indexes run before the lookup indexes; both scripts use IF NOT EXISTS, so existing
  // indexes stay as they are.
  if (!db.exec(kIndexScript, &message)) return fail(error, "3 (indexes)", message);
  if (!db.exec(kLookupIndexScript, &message)) return fail(error, "3 (lookup indexes)", message);

  struct Backfill {
    StartupStep step;
    const char* name;
  };
  // Backfills 4 to 6 run in this order, and any failure among them stops start-up.
  static constexpr Backfill kBackfills[] = {
      {StartupStep::FieldDictionary, "4 (field dictionary)"},
      {StartupStep::ChangeHistory, "5 (configuration change history)"},
      {StartupStep::DisplayAssets, "6 (display assets)"},
  };
  for (const Backfill& backfill : kBackfills) {
    // Cleared before each step so the text of an earlier step cannot appear as this step's reason.
    message.clear();
    if (!runStartupStep(db, backfill.step, message)) return fail(error, backfill.name, message);
  }
  // The organisation log backfill only completes history; its failure must not keep the server from starting.
  message.clear();
  // The result is ignored on purpose, as the comment above says: a failed organisation log
  // backfill still lets start-up go on to the version record.
  runStartupStep(db, StartupStep::OrganizationLog, message);

  // INSERT OR IGNORE on the version primary key: a rerun at the same version keeps the first
  // record and its original applied_at.
  Statement version = db.prepare(
      "INSERT OR IGNORE INTO schema_migrations (version, name, applied_at) VALUES (?, ?, CURRENT_TIMESTAMP)");
  // bind returns the statement, so the two bindings chain; the placeholders are 1-based.
  version.bind(1, kSchemaVersion).bind(2, kSchemaName);
  if (!version.run(&message)) return fail(error, "8 (version record)", message);
  // schema.version holds the version as decimal text; schema.updatedAt is rewritten with the
  // current UTC time on every successful start.
  if (!metaPut(db, "schema.version", std::to_string(kSchemaVersion), &message) ||
      !metaPut(db, "schema.updatedAt", platform::utcNowIso(), &message)) {
    return fail(error, "8 (meta)", message);
  }
  return true;
}

// Adds one column unless the table already has one of that name, returning true in both cases. A
// table that does not exist yields no table_info rows, so the ALTER runs and fails with SQLite's
// message.
bool ensureColumn(Db& db, std::string_view table, std::string_view column, std::string_view definition,
                  std::string* error) {
  Statement info = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  while (info.next()) {
    // Exact, case-sensitive comparison with the stored column name.
    if (info.text(1) == column) return true;
  }
  // next() returned false either at the end or on an error; only an error stops here, with the
  // statement's message.
  if (info.failed()) {
    if (error) *error = info.error();
    return false;
  }

  // The common prefix, reused for the second attempt with the plain type.
  const std::string add = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " ";
  std::string message;
  if (db.exec(add + std::string(definition), &message)) return true;
  // SQLite refuses a CURRENT_TIMESTAMP default when the table already has rows. The column is then added
  // with its plain type, like the other relaxed columns of an upgraded file, instead of failing every start.
  const std::string_view plainType = plainTypeOfTimestampColumn(definition);
  // Only a CURRENT_TIMESTAMP column has a fallback. Example: created_at "TEXT NOT NULL DEFAULT
  // CURRENT_TIMESTAMP" on a filled table is retried as "TEXT", so existing rows get NULL there.
  if (!plainType.empty() && db.exec(add + std::string(plainType), &message)) return true;
  // Holds the message of the last attempt, which is the fallback's message when one was tried.
  if (error) *error = message;
  return false;
}

// Counts rows of schema_migrations; per countRows, 0 also when the query cannot be read, so 0 does
// not prove the table empty.
std::int64_t migrationCount(Db& db) {
  return countRows(db, "SELECT COUNT(*) FROM schema_migrations");
}

// Nullopt when the database is closed, the key is missing or the query fails; callers cannot tell
// these apart.
std::optional<std::string> metaGet(Db& db, std::string_view key) {
  if (!db.isOpen()) return std::nullopt;
  Statement select = db.prepare("SELECT value FROM zazidarore_runtime_meta WHERE key = ?");
  select.bind(1, key);
  if (!select.next()) return std::nullopt;
  // value is NOT NULL in the table, so the text is the stored value as it is.
  return select.text(0);
}

// Stores the value under the key, replacing any earlier value of that key. Fails with its own
// message when the database is not open, so no statement is prepared on a closed connection.
bool metaPut(Db& db, std::string_view key, std::string_view value, std::string* error) {
  if (!db.isOpen()) {
    if (error) *error = "database is not open";
    return false;
  }
  // INSERT OR REPLACE on the key primary key replaces the row that has that key, so each key has
  // at most one value.
  Statement upsert = db.prepare("INSERT OR REPLACE INTO zazidarore_runtime_meta (key, value) VALUES (?, ?)");
  upsert.bind(1, key).bind(2, value);
  // run expects SQLITE_DONE; on anything else it fills the error when one is asked for.
  return upsert.run(error);
}

// Returns the stored id, or makes one and stores it on the first call; later calls return the
// stored value.
std::string installationId(Db& db) {
  constexpr std::string_view kKey = "telemetry.installationId";
  // An empty stored value counts as absent and is replaced by a new id.
  if (auto stored = metaGet(db, kKey); stored && !stored->empty()) return *stored;
  // A "tavik-" prefix followed by platform::randomHex(16).
  std::string id = "tavik-" + platform::randomHex(16);
  // The result of the write is ignored: if it fails the new id is still returned, but nothing is
  // stored, and the next call makes a different one.
  metaPut(db, kKey, id);
  return id;
}

// Installs or replaces the function for one step; installing an empty function makes that step
// succeed again without doing anything.
void setStartupStep(StartupStep step, StartupStepFn fn) {
  auto& table = startupSteps();
  std::lock_guard lock(table.mutex);
  // Moved in under the mutex, so a concurrent runStartupStep copies either the old function or the
  // new one, never a half-assigned slot.
  table.steps[static_cast<std::size_t>(step)] = std::move(fn);
}

}  // namespace storage
