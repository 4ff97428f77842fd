// The asset register: asset records, the 5-digit numbering, holder and status rules, the list and detail
// queries with their JSON, and the operations behind the asset routes. The pure rules are free of the
// database. Operations take the database lock themselves and write audit entries and telemetry after
// releasing it; readers take the `Db` of a held guard. Request worker threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "storage/database.h"

namespace assets {

// ---- pure rules ----

std::string trimmed(std::string_view text);

// Exactly five decimal digits ("00042").
bool isAssetNo(std::string_view text);
// Zero-padded to at least five digits: 1 -> "00001", 100000 -> "100000".
std::string formatAssetNo(std::int64_t number);

// A status text from a client: trimmed and accepted only when it is one of the four statuses.
std::optional<std::string> parseStatus(std::string_view text);

// How a create or edit request names the holder through "personId".
struct PersonIdField {
  enum class Kind { Absent, Clear, Invalid, Id };
  Kind kind = Kind::Absent;
  std::int64_t id = 0;  // Kind::Id only
};
PersonIdField readPersonId(const nlohmann::json& body);

// "assigned" when a person holds the asset; otherwise the given status when valid, else "active".
std::string statusOnCreate(bool personHolds, std::string_view requested);
// The request's status is not read on edit: "assigned" when a person holds the asset, "active" when the
// holder was cleared, otherwise the stored status ("active" when it is none of the four).
std::string statusOnEdit(bool personHolds, bool holderCleared, std::string_view stored);

// The stored holder name of an assignment: the person's (or given) name; else the company and department
// names joined by " / "; else "未命名使用人".
std::string assignedHolderName(std::string_view personName, std::string_view organizationName,
                               std::string_view departmentName);

// Names joined by "、"; "空" when there are none.
std::string joinAssetNames(const std::vector<std::string>& names);

// ---- records and queries ----

struct Holder {
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  std::optional<std::int64_t> personId;
  std::optional<std::string> organizationName;
  std::optional<std::string> departmentName;
  std::optional<std::string> personName;

  // Any of the six fields set.
  bool any() const;
};

struct AssetRecord {
  std::int64_t id = 0;
  std::optional<std::string> assetNo;
  std::optional<std::string> computerName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> categoryName;
  std::string status;
  std::optional<std::string> imageUrl;
  std::optional<std::string> locationName;
  std::optional<std::string> supplierName;
  std::optional<std::string> depreciationName;
  std::optional<std::string> purchaseDate;
  std::optional<std::string> warrantyDate;
  std::optional<std::string> description;
  std::string updatedAt;
  std::optional<std::string> lastCollectedAt;
  std::int64_t collectionCount = 0;
  std::optional<std::string> linkedDisplayKey;
  std::optional<std::int64_t> linkedHostAssetId;
  Holder holder;
  // Read with the record by joins, for the reply.
  std::optional<std::string> employeeNo;
  std::optional<std::string> linkedHostAssetNo;
  std::optional<std::string> linkedHostComputerName;
  bool linkedHostExists = false;
};

std::optional<AssetRecord> findAsset(storage::Db& db, std::int64_t id);

// The next number of the 5-digit sequence (the largest 5-digit number plus one, "00001" when none).
std::string nextAssetNo(storage::Db& db);
// Whether another asset already has the number.
bool assetNoTaken(storage::Db& db, const std::string& assetNo, std::optional<std::int64_t> exceptId);

struct AssetListQuery {
  std::string keyword{};  // case-insensitive substring of number, device name, serial number or holder name
  std::optional<std::int64_t> limit{};
  std::int64_t offset = 0;
  // Exact matches, any of the values; an empty list does not filter. A data source is "collector" (collected
  // at least once) or "manual".
  std::vector<std::string> statuses{};
  std::vector<std::string> categoryNames{};
  std::vector<std::string> dataSources{};
};
struct AssetPage {
  std::vector<AssetRecord> rows;
  std::int64_t total = 0;  // matching assets, whatever the page
};
// Newest collected first (never-collected last), then by id descending.
AssetPage listAssets(storage::Db& db, const AssetListQuery& query);

// Appends the assets as a JSON array to `out`. Collection-derived members are read for a chunk of assets at a
// time (a bounded number of queries per chunk, none per asset), each chunk under a lock scope of its own, so
// the whole register is never held twice and never keeps other requests from the database for long.
// `detail` adds the snapshot list and the change history. The caller must not hold the lock.
void appendAssetsJson(std::string& out, const std::vector<AssetRecord>& rows, bool detail);
// The compact form of the list: the columns a register page shows (number, names, status, holder,
// location, collection, abnormal flags) and none of the collected data, read with a fixed number of queries.
// The caller must not hold the lock.
void appendCompactAssetsJson(std::string& out, const std::vector<AssetRecord>& rows);
// One asset in detail form, or nullopt when it does not exist.
std::optional<std::string> assetDetailJson(storage::Db& db, std::int64_t id);

// ---- operations ----

using core::Outcome;

// The fields of a create or edit form.
struct AssetInput {
  std::string assetNo;  // trimmed; empty on create means "generate"
  std::string computerName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> categoryName;
  std::string status;  // as given, create only
  // Hand-entered hardware data.
  std::string operatingSystem;
  std::string currentUser;
  std::string cpu;
  std::string memory;
  std::string mainboard;
  std::string disk;
  std::string gpu;
  std::string network;
  PersonIdField person;
};
AssetInput readAssetInput(const nlohmann::json& body);

Outcome createAsset(const AssetInput& input);

// A register entry that brings its own number (which need not follow the 5-digit sequence) and register
// fields, held by an active person.
struct RegisterEntry {
  std::string assetNo;
  std::string computerName;
  std::optional<std::string> serialNumber;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> categoryName;
  std::optional<std::string> locationName;
  std::optional<std::string> supplierName;
  std::optional<std::string> description;
  std::int64_t personId = 0;
};
// Inserts it inside the caller's transaction (the lock held), for writers that create many entries in one
// transaction; writes no audit entry or telemetry. Refused when the number is empty or taken or the person
// cannot hold assets. Returns the asset id.
core::Result<std::int64_t> insertRegisterEntry(storage::Db& db, const RegisterEntry& entry);
Outcome updateAsset(std::int64_t id, const AssetInput& input);
// Bulk delete: the reply counts the ids given, existing or not.
Outcome deleteAssets(const std::vector<std::int64_t>& ids);
Outcome updateAssetStatus(const std::vector<std::int64_t>& ids, const std::string& status);

struct AssignInput {
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  PersonIdField person;
  std::string organizationName;
  std::string departmentName;
  std::string personName;
};
Outcome assignAsset(std::int64_t id, const AssignInput& input);
Outcome reportAssetException(std::int64_t id, const std::string& note);

}  // namespace assets
