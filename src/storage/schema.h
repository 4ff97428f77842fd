// The database layout: tables, the column pass that upgrades older files in place, indexes, the version
// record and the runtime meta table. `prepareSchema` runs once at start-up, before any listener exists.
// Every function takes the `Db` of a held `DbGuard`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace storage {

inline constexpr std::int64_t kSchemaVersion = 2026050501;
inline constexpr const char* kSchemaName = "native-core-schema-baseline";

// Creates missing tables, columns and indexes, runs the start-up backfill steps and writes the version
// record.
bool prepareSchema(Db& db, std::string* error = nullptr);

// True when `table` has `column` (exact, case-sensitive name), otherwise the result of adding it.
// Table, column and definition come only from the fixed lists of this unit.
bool ensureColumn(Db& db, std::string_view table, std::string_view column, std::string_view definition,
                  std::string* error = nullptr);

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
