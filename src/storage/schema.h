// The database layout: tables, the column pass that upgrades older files in place, indexes, the version
// record and the runtime meta table. `prepareSchema` runs once at start-up, before any listener exists.
// Every function that takes a `Db` takes the one of a held `DbGuard`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace storage {

inline constexpr std::int64_t kSchemaVersion = 2026050501;
inline constexpr const char* kSchemaName = "native-core-schema-baseline";

// Creates missing tables, columns and indexes, runs the start-up backfill steps and writes the version
// record.
bool prepareSchema(Db& db, std::string* error = nullptr);

// One column of the column pass: added with ALTER TABLE ADD COLUMN to a file whose table lacks it.
struct ColumnSpec {
  std::string table;
  std::string column;
  std::string definition;
};

// The column pass in the order it runs, derived from this unit's CREATE TABLE texts and its short upgrade
// rules (which tables, which of their columns older files already have, how a NOT NULL column without a
// default arrives). Empty, with the error text set, when the rules name a table or column the texts lack.
std::vector<ColumnSpec> columnPass(std::string* error = nullptr);

// True when `table` has `column` (exact, case-sensitive name), otherwise the result of adding it.
// Table, column and definition come only from this unit (the column pass), never from a request.
bool ensureColumn(Db& db, std::string_view table, std::string_view column, std::string_view definition,
                  std::string* error = nullptr);

// How many schema migrations the file has recorded.
std::int64_t migrationCount(Db& db);

std::optional<std::string> metaGet(Db& db, std::string_view key);
bool metaPut(Db& db, std::string_view key, std::string_view value, std::string* error = nullptr);
// "telemetry.installationId": created once ("tavik-" + 32 hex digits) and kept for the life of the file.
std::string installationId(Db& db);

// Start-up backfill steps owned by features (field dictionary, change history, display assets, organisation
// log). A step nobody installed does nothing and succeeds. Installed once at process start, before start-up.
enum class StartupStep { FieldDictionary, ChangeHistory, DisplayAssets, OrganizationLog };
using StartupStepFn = std::function<bool(Db&, std::string& error)>;
void setStartupStep(StartupStep step, StartupStepFn fn);

}  // namespace storage
