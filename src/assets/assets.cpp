/*
 * Keeps the asset register. It holds pure rules for asset numbers, statuses and holder names, and
 * queries that read asset rows into AssetRecord and render them as JSON with members loaded from
 * the collection views. It also holds the create, edit, delete, status, assign and exception
 * operations. Write operations take the database guard, validate and write under it, and only
 * after releasing it write an audit entry. Create, edit and delete also send a telemetry event.
 * Collected assets (collection count above zero) are reported as not editable and refused by
 * updateAsset, while delete, status change, assignment and exception reports apply to any asset.
 */
#include "assets/assets.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "audit/audit_log.h"
#include "audit/telemetry.h"
#include "collected/asset_views.h"
#include "core/checked_write.h"
#include "core/json.h"
#include "directory/records.h"
#include "platform/text.h"

namespace assets {

// ---- pure rules ----

namespace {

// The four accepted status texts. Comparison is exact and case-sensitive.
constexpr std::string_view kStatuses[] = {"active", "assigned", "exception", "retired"};

bool isStatus(std::string_view text) {
  for (std::string_view status : kStatuses) {
    if (text == status) return true;
  }
  return false;
}

}  // namespace

// Delegates to the platform trimming, so every rule here trims the same way.
std::string trimmed(std::string_view text) {
  return platform::trimmed(text);
}

// Exactly five ASCII digits: '00042' passes, while '42' and '000042' do not.
bool isAssetNo(std::string_view text) {
  if (text.size() != 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Pads to five digits. Numbers of six or more digits come back longer, for example 100000 gives
// '100000', which isAssetNo then rejects.
std::string formatAssetNo(std::int64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return digits;
}

// Returns the trimmed text, so ' retired ' is accepted as 'retired'.
std::optional<std::string> parseStatus(std::string_view text) {
  std::string status = trimmed(text);
  if (!isStatus(status)) return std::nullopt;
  return status;
}

// Tells apart an explicit null (Clear), an integer (Id) and anything else, such as strings or
// fractions (Invalid). A missing member or a non-object body returns the field as
// default-constructed.
PersonIdField readPersonId(const nlohmann::json& body) {
  PersonIdField field;
  if (!body.is_object()) return field;
  const auto it = body.find("personId");
  if (it == body.end()) return field;
  if (it->is_null()) {
    field.kind = PersonIdField::Kind::Clear;
  } else if (it->is_number_unsigned()) {
    field.kind = PersonIdField::Kind::Id;
    // A number beyond every row id names nobody (0 is never a row id).
    const auto value = it->get<std::uint64_t>();
    // For example, 18446744073709551615 becomes 0, and the later lookup then finds no person.
    field.id = value > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(value);
  } else if (it->is_number_integer()) {
    field.kind = PersonIdField::Kind::Id;
    field.id = it->get<std::int64_t>();
  } else {
    field.kind = PersonIdField::Kind::Invalid;
  }
  return field;
}

// A held asset is always 'assigned' whatever was requested. Otherwise the requested status is used
// when valid, and 'active' when it is not.
std::string statusOnCreate(bool personHolds, std::string_view requested) {
  if (personHolds) return "assigned";
  return parseStatus(requested).value_or("active");
}

// On edit no requested status is used. A held asset gives 'assigned' and a cleared holder gives
// 'active'. Otherwise the stored status stays, falling back to 'active' when it is not one of the
// four.
std::string statusOnEdit(bool personHolds, bool holderCleared, std::string_view stored) {
  if (personHolds) return "assigned";
  if (holderCleared) return "active";
  return isStatus(stored) ? std::string(stored) : "active";
}

// Uses the person's name first, then 'organization / department', then whichever of the two is
// set, then a fixed placeholder. Every part is trimmed.
std::string assignedHolderName(std::string_view personName, std::string_view organizationName,
                               std::string_view departmentName) {
  if (std::string name = trimmed(personName); !name.empty()) return name;
  std::string organization = trimmed(organizationName);
  std::string department = trimmed(departmentName);
  if (!organization.empty() && !department.empty()) return organization + " / " + department;
  if (!organization.empty()) return organization;
  if (!department.empty()) return department;
  return "未命名使用人";
}

// Names are joined with '、'. An empty list gives a fixed placeholder text instead of an empty
// string.
std::string joinAssetNames(const std::vector<std::string>& names) {
  if (names.empty()) return "空";
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += "、";
    joined += name;
  }
  return joined;
}

// ---- records and queries ----

bool Holder::any() const {
  // A set id counts even when it is zero, but a name counts only when it is non-empty.
  const auto filled = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  return organizationId || departmentId || personId || filled(organizationName) || filled(departmentName) ||
         filled(personName);
}

namespace {

// Column order is fixed because readAsset reads by position. The LEFT JOINs add the holder's
// employee number and the linked host's id, number and name; h.id is null when the host row no
// longer exists.
constexpr const char* kAssetSelect =
    "SELECT a.id, a.asset_no, a.computer_name, a.serial_number, a.vendor, a.model, a.category_name, "
    "a.status, "
    "a.image_url, a.location_name, a.supplier_name, a.depreciation_name, a.purchase_date, a.warranty_date, "
    "a.description, a.updated_at, a.last_collected_at, a.collection_count, a.linked_display_key, "
    "a.linked_host_asset_id, a.assigned_organization_id, a.assigned_department_id, a.assigned_person_id, "
    "a.assigned_organization_name, a.assigned_department_name, a.assigned_person_name, p.employee_no, h.id, "
    "h.asset_no, h.computer_name "
    "FROM assets a LEFT JOIN people p ON p.id = a.assigned_person_id "
    "LEFT JOIN assets h ON h.id = a.linked_host_asset_id";

// Most recently collected first. Never-collected assets (null, compared as '') come last, and ties
// are broken by id, newest first.
constexpr const char* kListOrder = " ORDER BY COALESCE(a.last_collected_at, '') DESC, a.id DESC";

AssetRecord readAsset(const storage::Statement& q) {
  AssetRecord a;
  a.id = q.int64(0);
  a.assetNo = q.optionalText(1);
  a.computerName = q.optionalText(2);
  a.serialNumber = q.optionalText(3);
  a.vendor = q.optionalText(4);
  a.model = q.optionalText(5);
  a.categoryName = q.optionalText(6);
  a.status = q.text(7);
  a.imageUrl = q.optionalText(8);
  a.locationName = q.optionalText(9);
  a.supplierName = q.optionalText(10);
  a.depreciationName = q.optionalText(11);
  a.purchaseDate = q.optionalText(12);
  a.warrantyDate = q.optionalText(13);
  a.description = q.optionalText(14);
  a.updatedAt = q.text(15);
  a.lastCollectedAt = q.optionalText(16);
  a.collectionCount = q.int64(17);
  a.linkedDisplayKey = q.optionalText(18);
  a.linkedHostAssetId = q.optionalInt64(19);
  a.holder.organizationId = q.optionalInt64(20);
  a.holder.departmentId = q.optionalInt64(21);
  a.holder.personId = q.optionalInt64(22);
  a.holder.organizationName = q.optionalText(23);
  a.holder.departmentName = q.optionalText(24);
  a.holder.personName = q.optionalText(25);
  a.employeeNo = q.optionalText(26);
  // Column 27 is the joined host id. It is null when linked_host_asset_id is unset or names an
  // asset that no longer exists.
  a.linkedHostExists = !q.isNull(27);
  a.linkedHostAssetNo = q.optionalText(28);
  a.linkedHostComputerName = q.optionalText(29);
  return a;
}

// A read that fails must not pass for "no rows".
void throwIfFailed(const storage::Statement& q) {
  if (q.failed()) throw std::runtime_error("asset query failed: " + q.error());
}

// Only A-Z are lowered. The SQL side uses SQLite's built-in lower(), which by default also folds
// only ASCII, so both sides fold the same letters.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A member text from the collection views, inserted as JSON; an empty text would break the reply.
void rawMember(core::JsonWriter& w, const char* key, const std::string& json, const char* fallback) {
  w.key(key).raw(json.empty() ? fallback : json);
}

// The assignment member: the holder with the latest snapshot's typed name, or null when there is neither.
void writeAssignment(core::JsonWriter& w, const AssetRecord& a, const collected::AssetCollectedMembers& m) {
  w.key("assignment");
  // An asset with no holder but a typed name from the latest snapshot still gets an object, with
  // null holder members.
  if (a.holder.any() || m.manualPersonName) {
    w.beginObject();
    w.field("organizationId", a.holder.organizationId);
    w.field("organizationName", a.holder.organizationName);
    w.field("departmentId", a.holder.departmentId);
    w.field("departmentName", a.holder.departmentName);
    w.field("personId", a.holder.personId);
    w.field("employeeNo", a.employeeNo);
    w.field("personName", a.holder.personName);
    w.field("manualPersonName", m.manualPersonName);
    w.endObject();
  } else {
    w.null();
  }
}

// The data source of an asset, as the reply names it and the list filters it.
constexpr const char* kDataSourceSql = "CASE WHEN a.collection_count > 0 THEN 'collector' ELSE 'manual' END";
// Must agree with kDataSourceSql, which the list filter uses for the same rule.
const char* dataSourceOf(const AssetRecord& a) {
  return a.collectionCount > 0 ? "collector" : "manual";
}

// The members both forms open with, from the id to the status.
void writeIdentity(core::JsonWriter& w, const AssetRecord& a) {
  w.field("id", a.id);
  w.field("assetNo", a.assetNo);
  w.field("computerName", a.computerName);
  w.field("serialNumber", a.serialNumber);
  w.field("vendor", a.vendor);
  w.field("model", a.model);
  w.field("categoryName", a.categoryName);
  w.field("status", a.status);
}

void writeCompactAsset(core::JsonWriter& w, const AssetRecord& a, const collected::AssetCollectedMembers& m) {
  w.beginObject();
  writeIdentity(w, a);
  w.field("locationName", a.locationName);
  w.field("lastCollectedAt", a.lastCollectedAt);
  w.field("collectionCount", a.collectionCount);
  // Mirrors the rule updateAsset enforces: only assets that were never collected can be edited.
  w.field("editable", a.collectionCount <= 0);
  w.field("dataSource", dataSourceOf(a));
  rawMember(w, "abnormalFlags", m.abnormalFlags, "[]");
  writeAssignment(w, a, m);
  w.endObject();
}

void writeAsset(core::JsonWriter& w, const AssetRecord& a, const collected::AssetCollectedMembers& m) {
  const bool collected = a.collectionCount > 0;
  w.beginObject();
  writeIdentity(w, a);
  w.field("imageUrl", a.imageUrl);
  w.field("locationName", a.locationName);
  w.field("supplierName", a.supplierName);
  w.field("depreciationName", a.depreciationName);
  w.field("purchaseDate", a.purchaseDate);
  w.field("warrantyDate", a.warrantyDate);
  w.field("description", a.description);
  w.field("updatedAt", a.updatedAt);
  w.field("lastCollectedAt", a.lastCollectedAt);
  w.field("collectionCount", a.collectionCount);
  w.field("editable", !collected);
  w.field("dataSource", dataSourceOf(a));
  rawMember(w, "abnormalFlags", m.abnormalFlags, "[]");
  rawMember(w, "fieldDictionary", m.fieldDictionary, "[]");
  rawMember(w, "hardwareProjection", m.hardwareProjection, "null");
  rawMember(w, "deviceEndpoints", m.deviceEndpoints, "[]");
  rawMember(w, "latestSnapshot", m.latestSnapshot, "null");
  writeAssignment(w, a, m);
  w.field("linkedDisplayKey", a.linkedDisplayKey);
  w.key("linkedHost");
  // A link to a host that no longer exists is written as null, not as a dangling id.
  if (a.linkedHostAssetId && a.linkedHostExists) {
    w.beginObject();
    w.field("assetId", *a.linkedHostAssetId);
    w.field("assetNo", a.linkedHostAssetNo);
    w.field("computerName", a.linkedHostComputerName);
    w.endObject();
  } else {
    w.null();
  }
  rawMember(w, "snapshots", m.snapshots, "[]");
  rawMember(w, "configurationChanges", m.configurationChanges, "[]");
  rawMember(w, "hardwareComponents", m.hardwareComponents, "[]");
  rawMember(w, "displayAssets", m.displayAssets, "[]");
  rawMember(w, "resultRows", m.resultRows, "[]");
  w.endObject();
}

}  // namespace

std::optional<AssetRecord> findAsset(storage::Db& db, std::int64_t id) {
  // When next() returns false, throwIfFailed tells a broken query apart from a missing row, so
  // only a real miss returns nullopt.
  auto q = db.prepare(std::string(kAssetSelect) + " WHERE a.id = ?");
  q.bind(1, id);
  if (q.next()) return readAsset(q);
  throwIfFailed(q);
  return std::nullopt;
}

std::string nextAssetNo(storage::Db& db) {
  // Five-digit numbers sort as texts the way they sort as numbers, so the asset number index answers this
  // from its top instead of a scan of every asset (uploads ask on every new device).
  auto q = db.cached(
      "SELECT CAST(asset_no AS INTEGER) FROM assets WHERE asset_no BETWEEN '00000' AND '99999' "
      "AND asset_no GLOB '[0-9][0-9][0-9][0-9][0-9]' ORDER BY asset_no DESC LIMIT 1");
  // An empty table, or one without five-digit numbers, gives 0, so the first number is '00001'.
  // After '99999' the next one is '100000', which createAsset refuses.
  std::int64_t highest = 0;
  if (q.next()) highest = q.int64(0);
  throwIfFailed(q);
  return formatAssetNo(highest + 1);
}

// exceptId lets an edit keep its own number without counting it as taken.
bool assetNoTaken(storage::Db& db, const std::string& assetNo, std::optional<std::int64_t> exceptId) {
  auto q = db.prepare(exceptId ? "SELECT COUNT(*) FROM assets WHERE asset_no = ? AND id <> ?"
                               : "SELECT COUNT(*) FROM assets WHERE asset_no = ?");
  q.bind(1, assetNo);
  if (exceptId) q.bind(2, *exceptId);
  const bool taken = q.next() && q.int64(0) > 0;
  throwIfFailed(q);
  return taken;
}

namespace {

// A WHERE clause whose texts are all bound: conditions are fixed SQL with numbered parameters.
class ListFilter {
 public:
  // A condition that uses the next parameter as `?N` wherever it names `?`.
  void add(std::string_view condition, std::string value) {
    // The parameter number is fixed when the condition is added, so one value serves every '?' in
    // it. For example, the keyword condition added first turns all four '?' into '?1'.
    const std::string number = "?" + std::to_string(values_.size() + 1);
    where_ += where_.empty() ? " WHERE " : " AND ";
    for (char c : condition) {
      if (c == '?') {
        where_ += number;
      } else {
        where_ += c;
      }
    }
    values_.push_back(std::move(value));
  }
  // Any of the values, exactly: one parameter holding them as a JSON array.
  void addAnyOf(std::string_view expression, const std::vector<std::string>& values) {
    // An empty list adds no condition at all, which means no filtering rather than no rows.
    if (values.empty()) return;
    core::JsonWriter list;
    list.beginArray();
    for (const auto& value : values) list.value(value);
    list.endArray();
    // The whole list becomes one '?N' bound to a JSON array, so the statement text does not grow
    // with the number of values.
    add(std::string(expression) + " IN (SELECT value FROM json_each(?))", list.take());
  }

  const std::string& where() const { return where_; }
  int parameters() const { return static_cast<int>(values_.size()); }
  void bind(storage::Statement& q) const {
    for (std::size_t i = 0; i < values_.size(); ++i) q.bind(static_cast<int>(i + 1), values_[i]);
  }

 private:
  std::string where_;
  std::vector<std::string> values_;
};

}  // namespace

// The count runs with the same WHERE clause and bindings as the page query, so total is the
// filtered count, not the page size.
AssetPage listAssets(storage::Db& db, const AssetListQuery& query) {
  ListFilter filter;
  // The keyword is trimmed and lowered before binding; the columns are lowered in SQL.
  if (const std::string keyword = asciiLower(trimmed(query.keyword)); !keyword.empty()) {
    // instr() instead of LIKE: a keyword with "%" or "_" is matched as typed.
    filter.add(
        "(instr(lower(COALESCE(a.asset_no, '')), ?) > 0 OR instr(lower(COALESCE(a.computer_name, '')), ?) > 0"
        " OR instr(lower(COALESCE(a.serial_number, '')), ?) > 0"
        " OR instr(lower(COALESCE(a.assigned_person_name, '')), ?) > 0)",
        keyword);
  }
  filter.addAnyOf("a.status", query.statuses);
  filter.addAnyOf("a.category_name", query.categoryNames);
  filter.addAnyOf(kDataSourceSql, query.dataSources);
  // LIMIT and OFFSET take the two parameter numbers after the filter's own.
  const int pageParameter = filter.parameters() + 1;

  AssetPage page;
  // Counts over the assets table alone, because every filter condition refers only to a.* columns.
  auto count = db.prepare("SELECT COUNT(*) FROM assets a" + filter.where());
  filter.bind(count);
  if (count.next()) page.total = count.int64(0);
  throwIfFailed(count);

  auto rows = db.prepare(std::string(kAssetSelect) + filter.where() + kListOrder + " LIMIT ?" +
                         std::to_string(pageParameter) + " OFFSET ?" + std::to_string(pageParameter + 1));
  filter.bind(rows);
  // With no limit, -1 is bound, which SQLite treats as no limit.
  rows.bind(pageParameter, query.limit.value_or(-1));
  rows.bind(pageParameter + 1, query.offset);
  while (rows.next()) page.rows.push_back(readAsset(rows));
  throwIfFailed(rows);
  return page;
}

// Collected members are loaded for chunks of up to 200 ids, each through its own withDb call, and
// `detail` is passed on to the loader.
void appendAssetsJson(std::string& out, const std::vector<AssetRecord>& rows, bool detail) {
  // Large enough that the per-query cost is shared by many assets, small enough that one chunk's members are
  // a small part of the reply.
  constexpr std::size_t kChunk = 200;
  const collected::AssetCollectedMembers none;
  out += '[';
  for (std::size_t start = 0; start < rows.size(); start += kChunk) {
    const std::size_t end = std::min(rows.size(), start + kChunk);
    std::vector<std::int64_t> ids;
    ids.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) ids.push_back(rows[i].id);
    const auto members =
        storage::withDb([&](storage::Db& db) { return collected::loadCollectedMembers(db, ids, detail); });
    for (std::size_t i = start; i < end; ++i) {
      const auto it = members.find(rows[i].id);
      core::JsonWriter w;
      // An asset without collected members gets the empty defaults, which rawMember writes as []
      // or null.
      writeAsset(w, rows[i], it == members.end() ? none : it->second);
      if (i > 0) out += ',';
      out += w.str();
    }
    // The first chunk tells the size of the rest: one allocation instead of repeated doubling, which would
    // briefly hold the reply twice.
    if (start == 0 && end < rows.size()) {
      // Reserves the first chunk's average bytes per asset times the remaining count, plus 10% and
      // 2 bytes. Example: 400001 bytes after 200 of 1000 assets gives 2000 * 800 * 11 / 10 + 2 =
      // 1760002 more.
      out.reserve(out.size() + out.size() / end * (rows.size() - end) * 11 / 10 + 2);
    }
  }
  out += ']';
}

// The compact form runs one query for the abnormal flags of all rows at once and writes the whole
// array with a single writer.
void appendCompactAssetsJson(std::string& out, const std::vector<AssetRecord>& rows) {
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  const auto members =
      storage::withDb([&](storage::Db& db) { return collected::loadAbnormalMembers(db, ids); });
  const collected::AssetCollectedMembers none;
  core::JsonWriter w;
  w.beginArray();
  for (const auto& row : rows) {
    const auto it = members.find(row.id);
    writeCompactAsset(w, row, it == members.end() ? none : it->second);
  }
  w.endArray();
  out += w.str();
}

namespace {

std::string detailJson(storage::Db& db, const AssetRecord& asset) {
  // The detail form always loads the full members for this one asset.
  const auto members = collected::loadCollectedMembers(db, {asset.id}, true);
  const auto it = members.find(asset.id);
  core::JsonWriter w;
  writeAsset(w, asset, it == members.end() ? collected::AssetCollectedMembers{} : it->second);
  return w.take();
}

}  // namespace

// Returns nullopt when the asset does not exist; a failed query throws instead.
std::optional<std::string> assetDetailJson(storage::Db& db, std::int64_t id) {
  const auto asset = findAsset(db, id);
  if (!asset) return std::nullopt;
  return detailJson(db, *asset);
}

// ---- operations ----

namespace {

constexpr const char* kNotFound = "资产不存在";
constexpr const char* kUnnamedAsset = "未命名资产";
// A failed COMMIT of a create or edit, when the database gave no message.
constexpr const char* kCommitFailure = "提交资产失败";

// Non-string members count as absent. Text is trimmed, and an empty result is absent too.
std::optional<std::string> optionalText(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  std::string text = trimmed(it->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string text(const nlohmann::json& body, const char* key) {
  return optionalText(body, key).value_or("");
}

// Trimmed computer name, or the unnamed placeholder when it is blank. Used for audit entity names
// and telemetry asset names.
std::string assetName(const AssetRecord& a) {
  const std::string name = trimmed(a.computerName.value_or(""));
  return name.empty() ? kUnnamedAsset : name;
}

// Where a create or edit leaves the holder.
struct HolderChange {
  enum class Kind { Keep, Clear, Person };
  Kind kind = Kind::Keep;
  Holder holder;  // Kind::Person
};

// Resolves "personId" against the directory. `currentPersonId` is the asset's holder on edit: a person who
// has left may stay on the asset he already holds.
core::Result<HolderChange> resolveHolder(storage::Db& db, const PersonIdField& field,
                                         std::optional<std::int64_t> currentPersonId) {
  // Absent keeps the holder as it is. Invalid is refused with 400 before any lookup.
  HolderChange change;
  switch (field.kind) {
    case PersonIdField::Kind::Absent:
      return change;
    case PersonIdField::Kind::Clear:
      change.kind = HolderChange::Kind::Clear;
      return change;
    case PersonIdField::Kind::Invalid:
      return core::Status::refuse(400, "使用人不能为空");
    case PersonIdField::Kind::Id:
      break;
  }
  const auto person = directory::findPerson(db, field.id);
  if (!person) return core::Status::refuse(404, "员工不存在");
  // On create currentPersonId is empty, so any non-active person is refused with 409. On edit only
  // the person already holding the asset may be inactive.
  if (person->employmentStatus != "active" && currentPersonId != person->id) {
    return core::Status::refuse(409, "离职员工不能再分配资产");
  }
  change.kind = HolderChange::Kind::Person;
  change.holder.organizationId = person->organizationId;
  // A missing company leaves the organization name unset but keeps its id.
  if (const auto company = directory::findCompany(db, person->organizationId)) {
    change.holder.organizationName = company->name;
  }
  change.holder.departmentId = person->primaryDepartmentId;
  change.holder.departmentName = person->primaryDepartmentName;
  change.holder.personId = person->id;
  change.holder.personName = person->name;
  return change;
}

// The hand-entered hardware data as the projection and the field rows of the asset; the rows use the groups
// and names that collected data uses for the same facts, so both read alike.
collected::HardwareProjectionInput handEnteredProjection(const AssetInput& in) {
  // The projection carries five of the fields, while rawSummary records all eight, empty ones
  // included, marked as manual.
  collected::HardwareProjectionInput projection;
  projection.operatingSystem = in.operatingSystem;
  projection.cpu = in.cpu;
  projection.memory = in.memory;
  projection.disk = in.disk;
  projection.network = in.network;
  core::JsonWriter summary;
  summary.beginObject();
  summary.field("source", "manual");
  summary.field("operatingSystem", in.operatingSystem);
  summary.field("currentUser", in.currentUser);
  summary.field("cpu", in.cpu);
  summary.field("memory", in.memory);
  summary.field("mainboard", in.mainboard);
  summary.field("disk", in.disk);
  summary.field("gpu", in.gpu);
  summary.field("network", in.network);
  summary.endObject();
  projection.rawSummary = summary.take();
  return projection;
}

std::vector<collected::ResultRowInput> handEnteredRows(const AssetInput& in) {
  struct Field {
    const char* group;
    const char* name;
    const std::string& value;
  };
  // Each entry refers to the input's string rather than holding a copy.
  const Field fields[] = {
      {"操作系统", "系统", in.operatingSystem},
      {"操作系统", "当前登录用户", in.currentUser},
      {"主板", "型号", in.mainboard},
      {"CPU", "型号", in.cpu},
      {"内存", "总容量", in.memory},
      {"硬盘", "容量汇总", in.disk},
      {"显卡", "显卡1 型号", in.gpu},
      {"网卡", "网络标识", in.network},
  };
  std::vector<collected::ResultRowInput> rows;
  for (const Field& field : fields) {
    // A blank form field says nothing about the device: no placeholder row.
    if (field.value.empty()) continue;
    collected::ResultRowInput row;
    row.fieldGroup = field.group;
    row.fieldName = field.name;
    row.fieldValue = field.value;
    row.source = "manual";
    row.fieldSource = "manual";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The projection is written first, and if it fails the rows are not written. Either failure gives
// 409 with the database message or a fixed fallback.
core::Status writeHardwareDetails(storage::Db& db, std::int64_t assetId, const AssetInput& in) {
  std::string message;
  if (!collected::replaceHardwareProjection(db, assetId, handEnteredProjection(in), message) ||
      !collected::replaceResultRows(db, assetId, handEnteredRows(in), message)) {
    return core::Status::databaseFailure(409, message, "写入设备详情失败");
  }
  return {};
}

// Binds six consecutive parameters from `first`, in the column order used by the INSERT and UPDATE
// statements.
void bindHolder(storage::Statement& q, int first, const Holder& h) {
  q.bindOptional(first, h.organizationId);
  q.bindOptional(first + 1, h.departmentId);
  q.bindOptional(first + 2, h.personId);
  q.bindOptional(first + 3, h.organizationName);
  q.bindOptional(first + 4, h.departmentName);
  q.bindOptional(first + 5, h.personName);
}

// The operator name comes from audit::currentOperator at the time of the call.
void writeAudit(const char* action, std::optional<std::int64_t> entityId,
                std::optional<std::string> entityName, const char* source, std::int64_t count,
                std::string detail) {
  audit::AuditEntry entry;
  entry.domain = "asset";
  entry.action = action;
  entry.entityType = "asset";
  entry.entityId = entityId;
  entry.entityName = std::move(entityName);
  entry.source = source;
  entry.operatorName = audit::currentOperator();
  entry.affectedCount = count;
  entry.detail = std::move(detail);
  // A lost audit entry never undoes the change it describes.
  audit::writeAuditEntry(entry);
}

// The asset's telemetry event. The asset members also go under "properties", the part of an event that
// delivery keeps as it is.
void emitAssetEvent(const char* crudAction, const std::string& route, const AssetRecord* asset,
                    std::int64_t affectedCount, const std::string& assetNames) {
  const auto operatorName = audit::currentOperator();
  // The members are written twice, at the top level and again inside properties. With no asset, as
  // on delete, every asset member is null, and only the count and names carry information.
  const auto members = [&](core::JsonWriter& w) {
    w.field("assetId", asset ? std::optional<std::int64_t>(asset->id) : std::nullopt);
    w.field("assetNo", asset ? asset->assetNo : std::nullopt);
    w.field("assetName", asset ? asset->computerName : std::nullopt);
    w.field("assetStatus", asset ? std::optional<std::string>(asset->status) : std::nullopt);
    w.field("assignedOrganizationName", asset ? asset->holder.organizationName : std::nullopt);
    w.field("assignedDepartmentName", asset ? asset->holder.departmentName : std::nullopt);
    w.field("assignedPersonName", asset ? asset->holder.personName : std::nullopt);
    w.field("affectedCount", affectedCount);
    w.field("assetNames", assetNames);
  };
  core::JsonWriter w;
  w.beginObject();
  w.field("telemetryDomain", "asset");
  w.field("eventType", std::string("asset-") + crudAction);
  w.field("entityType", "asset");
  w.field("crudAction", crudAction);
  w.field("route", route);
  w.field("operatorName", operatorName);
  members(w);
  w.key("properties").beginObject();
  w.field("entityType", "asset");
  w.field("crudAction", crudAction);
  w.field("operatorName", operatorName);
  members(w);
  w.endObject();
  w.endObject();
  audit::EmitTelemetryEvent(w.take());
}

std::string holderDetail(const std::string& assetNo, const Holder& holder) {
  const std::string name = holder.personName.value_or("");
  return "资产编号：" + assetNo + "；使用人：" + (name.empty() ? std::string("未分配") : name);
}

// The ids once each, in the order given, as a JSON array for json_each(): one bound parameter whatever the
// number of ids.
std::string idArrayJson(const std::vector<std::int64_t>& ids, std::vector<std::int64_t>* unique = nullptr) {
  // Duplicates are dropped in first-seen order: [3, 5, 3] gives [3,5], and unique receives 3 and
  // 5.
  std::set<std::int64_t> seen;
  core::JsonWriter w;
  w.beginArray();
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    w.value(id);
    if (unique) unique->push_back(id);
  }
  w.endArray();
  return w.take();
}

}  // namespace

// A non-object body yields an empty input. Required members arrive as empty strings and optional
// ones as nullopt.
AssetInput readAssetInput(const nlohmann::json& body) {
  AssetInput in;
  if (!body.is_object()) return in;
  in.assetNo = text(body, "assetNo");
  in.computerName = text(body, "computerName");
  in.serialNumber = optionalText(body, "serialNumber");
  in.vendor = optionalText(body, "vendor");
  in.model = optionalText(body, "model");
  in.categoryName = optionalText(body, "categoryName");
  in.status = text(body, "status");
  in.operatingSystem = text(body, "operatingSystem");
  in.currentUser = text(body, "currentUser");
  in.cpu = text(body, "cpu");
  in.memory = text(body, "memory");
  in.mainboard = text(body, "mainboard");
  in.disk = text(body, "disk");
  in.gpu = text(body, "gpu");
  in.network = text(body, "network");
  in.person = readPersonId(body);
  return in;
}

Outcome createAsset(const AssetInput& in) {
  // The name is checked before the lock is taken. An explicit number is also format-checked here,
  // while a generated one is checked inside.
  if (in.computerName.empty()) return core::Status::refuse(400, "设备名称不能为空");
  if (!in.assetNo.empty() && !isAssetNo(in.assetNo)) {
    return core::Status::refuse(400, "设备编号必须是 5 位数字流水号");
  }

  AssetRecord created;
  std::string data = "null";
  {
    storage::DbGuard guard;
    const core::Status written = core::checkedWrite(
        guard.db(), kCommitFailure, [&](storage::Db& db, const core::WriteFailure&) -> core::Status {
          // Generated under the lock, so two creations cannot draw the same number.
          const std::string assetNo = in.assetNo.empty() ? nextAssetNo(db) : in.assetNo;
          if (!isAssetNo(assetNo)) return core::Status::refuse(400, "设备编号必须是 5 位数字流水号");
          if (assetNoTaken(db, assetNo, std::nullopt)) return core::Status::refuse(409, "设备编号已存在");
          const auto change = resolveHolder(db, in.person, std::nullopt);
          if (!change) return change.status();
          // Absent and Clear both mean no holder on create.
          const Holder holder = change->kind == HolderChange::Kind::Person ? change->holder : Holder{};
          // For example, a holder plus a requested 'retired' still stores 'assigned'.
          const std::string status = statusOnCreate(holder.personId.has_value(), in.status);

          auto insert = db.prepare(
              "INSERT INTO assets (asset_no, computer_name, serial_number, vendor, model, category_name, "
              "status, assigned_organization_id, assigned_department_id, assigned_person_id, "
              "assigned_organization_name, assigned_department_name, assigned_person_name, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
          insert.bind(1, assetNo).bind(2, in.computerName);
          insert.bindOptional(3, in.serialNumber).bindOptional(4, in.vendor).bindOptional(5, in.model);
          insert.bindOptional(6, in.categoryName).bind(7, status);
          bindHolder(insert, 8, holder);
          if (!insert.run()) return core::Status::databaseFailure(409, insert.error(), "资产保存失败");
          // The new id is needed for the hardware rows written next in the same write.
          created.id = db.lastInsertId();
          return writeHardwareDetails(db, created.id, in);
        });
    // A refusal or failure returns before the audit and telemetry, so only successful creates are
    // recorded.
    if (!written.ok()) return written;
    // The row is read again under the same guard, so the reply, audit and event show the stored
    // row with its final number. If the row is not found, the reply data stays null.
    if (auto asset = findAsset(guard.db(), created.id)) {
      created = *asset;
      data = detailJson(guard.db(), created);
    }
  }

  // The audit entry and telemetry event are written after the guard is released.
  const std::string assetNo = created.assetNo.value_or("");
  writeAudit("手动新增资产", created.id, created.computerName, "manual", 1,
             holderDetail(assetNo, created.holder));
  emitAssetEvent("create", "/api/assets", &created, 1, assetName(created));
  return core::Outcome::created(std::move(data));
}

// The caller supplies the database and the number, and an empty number is refused as taken. The
// holder is always resolved as a person id, so 0 or an unknown id is refused with 404 and an
// inactive person with 409.
core::Result<std::int64_t> insertRegisterEntry(storage::Db& db, const RegisterEntry& in) {
  if (in.computerName.empty()) return core::Status::refuse(400, "设备名称不能为空");
  if (in.assetNo.empty() || assetNoTaken(db, in.assetNo, std::nullopt)) {
    return core::Status::refuse(409, "设备编号已存在");
  }
  const auto change = resolveHolder(db, {PersonIdField::Kind::Id, in.personId}, std::nullopt);
  if (!change) return change.status();
  const Holder& holder = change->holder;

  auto insert = db.prepare(
      "INSERT INTO assets (asset_no, computer_name, serial_number, vendor, model, category_name, status, "
      "location_name, supplier_name, description, assigned_organization_id, assigned_department_id, "
      "assigned_person_id, assigned_organization_name, assigned_department_name, assigned_person_name, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, in.assetNo).bind(2, in.computerName);
  insert.bindOptional(3, in.serialNumber).bindOptional(4, in.vendor).bindOptional(5, in.model);
  // Always 'assigned', because a resolved person is required above.
  insert.bindOptional(6, in.categoryName).bind(7, statusOnCreate(holder.personId.has_value(), ""));
  insert.bindOptional(8, in.locationName).bindOptional(9, in.supplierName).bindOptional(10, in.description);
  bindHolder(insert, 11, holder);
  if (!insert.run()) return core::Status::databaseFailure(409, insert.error(), "资产保存失败");
  return db.lastInsertId();
}

// Validation, the holder lookup and the UPDATE all happen in one write under the guard, so the
// checks see the same rows the UPDATE changes.
Outcome updateAsset(std::int64_t id, const AssetInput& in) {
  AssetRecord updated;
  std::string data = "null";
  {
    storage::DbGuard guard;
    const core::Status written = core::checkedWrite(
        guard.db(), kCommitFailure, [&](storage::Db& db, const core::WriteFailure&) -> core::Status {
          const auto current = findAsset(db, id);
          if (!current) return core::Status::refuse(404, kNotFound);
          // Collected assets are refused before any input is checked.
          if (current->collectionCount > 0) {
            return core::Status::refuse(409, "采集资产不允许手工编辑，请通过采集器更新");
          }
          if (in.assetNo.empty() || in.computerName.empty()) {
            return core::Status::refuse(400, "资产编号和设备名称不能为空");
          }
          if (!isAssetNo(in.assetNo)) return core::Status::refuse(400, "设备编号必须是 5 位数字流水号");
          if (assetNoTaken(db, in.assetNo, id)) return core::Status::refuse(409, "设备编号已存在");
          const auto change = resolveHolder(db, in.person, current->holder.personId);
          if (!change) return change.status();
          // Keep leaves the stored holder, Clear empties it and Person replaces it.
          Holder holder = current->holder;
          if (change->kind == HolderChange::Kind::Clear) holder = Holder{};
          if (change->kind == HolderChange::Kind::Person) holder = change->holder;
          // Example: a stored 'exception' with the holder kept and no person id stays 'exception'.
          // Clearing the holder turns it to 'active'.
          const std::string status = statusOnEdit(holder.personId.has_value(),
                                                  change->kind == HolderChange::Kind::Clear, current->status);

          auto update = db.prepare(
              "UPDATE assets SET asset_no = ?, computer_name = ?, serial_number = ?, vendor = ?, model = ?, "
              "category_name = ?, status = ?, assigned_organization_id = ?, assigned_department_id = ?, "
              "assigned_person_id = ?, assigned_organization_name = ?, assigned_department_name = ?, "
              "assigned_person_name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
          update.bind(1, in.assetNo).bind(2, in.computerName);
          update.bindOptional(3, in.serialNumber).bindOptional(4, in.vendor).bindOptional(5, in.model);
          update.bindOptional(6, in.categoryName).bind(7, status);
          bindHolder(update, 8, holder);
          // The id is parameter 14, after the 13 columns being set.
          update.bind(14, id);
          if (!update.run()) return core::Status::databaseFailure(409, update.error(), "资产保存失败");
          return writeHardwareDetails(db, id, in);
        });
    if (!written.ok()) return written;
    if (auto asset = findAsset(guard.db(), id)) {
      updated = *asset;
      data = detailJson(guard.db(), updated);
    }
  }

  // The audit uses the row read back after the write. If that read found nothing, the name and
  // number are empty.
  writeAudit("手动编辑资产", id, updated.computerName, "manual", 1,
             holderDetail(updated.assetNo.value_or(""), updated.holder));
  emitAssetEvent("update", "/api/assets/" + std::to_string(id), &updated, 1, assetName(updated));
  return core::Outcome::ok(std::move(data));
}

Outcome deleteAssets(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return core::Status::refuse(400, "请选择要删除的资产");
  // count is the size of ids as passed, including duplicates and ids that match no asset, and that
  // figure is what the reply and audit report.
  const auto count = static_cast<std::int64_t>(ids.size());
  std::vector<std::int64_t> unique;
  const std::string idsJson = idArrayJson(ids, &unique);

  std::vector<std::string> names;
  {
    storage::DbGuard guard;
    storage::Db& db = guard.db();
    // Names are gathered before the delete and listed in the order of first appearance in ids. Ids
    // that match nothing add no name.
    std::map<std::int64_t, std::string> found;
    auto select =
        db.prepare("SELECT id, computer_name FROM assets WHERE id IN (SELECT value FROM json_each(?))");
    select.bind(1, idsJson);
    while (select.next()) {
      const std::string name = trimmed(select.text(1));
      found[select.int64(0)] = name.empty() ? kUnnamedAsset : name;
    }
    throwIfFailed(select);
    for (std::int64_t id : unique) {
      if (auto it = found.find(id); it != found.end()) names.push_back(it->second);
    }

    // The select and delete run under the same guard, so the names describe the rows this delete
    // removes.
    auto remove = db.prepare("DELETE FROM assets WHERE id IN (SELECT value FROM json_each(?))");
    remove.bind(1, idsJson);
    if (!remove.run()) return core::Status::databaseFailure(409, remove.error(), "删除资产失败");
  }

  const std::string joined = joinAssetNames(names);
  writeAudit("批量删除资产", std::nullopt, std::nullopt, "batch", count,
             "删除资产数量：" + std::to_string(count) + "；资产名称：" + joined);
  // No single asset is involved, so the event carries only the count and the joined names.
  emitAssetEvent("delete", "/api/assets", nullptr, count, joined);
  return core::Outcome::ok("{\"deleted\":" + std::to_string(count) + "}");
}

Outcome updateAssetStatus(const std::vector<std::int64_t>& ids, const std::string& statusText) {
  const auto status = parseStatus(statusText);
  // One message covers both an empty id list and an unknown status.
  if (ids.empty() || !status) return core::Status::refuse(400, "资产和状态不能为空");
  const auto count = static_cast<std::int64_t>(ids.size());
  {
    storage::DbGuard guard;
    auto update = guard->prepare(
        "UPDATE assets SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id IN (SELECT value FROM "
        "json_each(?))");
    // Ids are not checked for existence, and updated reports the number of ids passed. Only an
    // audit entry follows, with no telemetry event.
    update.bind(1, *status).bind(2, idArrayJson(ids));
    if (!update.run()) return core::Status::databaseFailure(409, update.error(), "更新资产状态失败");
  }
  writeAudit("批量更新资产状态", std::nullopt, std::nullopt, "batch", count,
             "更新资产数量：" + std::to_string(count) + "；目标状态：" + *status);
  core::JsonWriter w;
  w.beginObject().field("updated", count).field("status", *status).endObject();
  return core::Outcome::ok(w.take());
}

// The holder comes from the request's ids and names unless a person id is given. In that case the
// directory record replaces all of them.
Outcome assignAsset(std::int64_t id, const AssignInput& in) {
  std::string entityName;
  std::string formerHolder;
  std::string newHolder;
  std::string data = "null";
  {
    storage::DbGuard guard;
    const core::Status written = core::checkedWrite(
        guard.db(), "分配资产失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
          const auto current = findAsset(db, id);
          if (!current) return core::Status::refuse(404, kNotFound);
          entityName = assetName(*current);
          formerHolder = trimmed(current->holder.personName.value_or(""));
          if (formerHolder.empty()) formerHolder = "未分配";

          Holder holder;
          holder.organizationId = in.organizationId;
          holder.departmentId = in.departmentId;
          holder.organizationName = in.organizationName;
          holder.departmentName = in.departmentName;
          std::string personName = in.personName;
          // Absent and Clear skip the lookup and keep the typed holder; Invalid is refused with
          // 400 by resolveHolder.
          if (in.person.kind == PersonIdField::Kind::Invalid || in.person.kind == PersonIdField::Kind::Id) {
            // No exception for a holder who left: an assignment always names a new holder.
            const auto change = resolveHolder(db, in.person, std::nullopt);
            if (!change) return change.status();
            holder = change->holder;
            personName = holder.personName.value_or("");
          }
          // The display name is stored as the person name. For example, with no person but
          // organization A and department B, 'A / B' is stored as assigned_person_name.
          newHolder = assignedHolderName(personName, holder.organizationName.value_or(""),
                                         holder.departmentName.value_or(""));
          holder.personName = newHolder;

          auto update = db.prepare(
              "UPDATE assets SET assigned_organization_id = ?, assigned_department_id = ?, "
              "assigned_person_id = ?, assigned_organization_name = ?, assigned_department_name = ?, "
              "assigned_person_name = ?, status = 'assigned', updated_at = CURRENT_TIMESTAMP WHERE id = ?");
          bindHolder(update, 1, holder);
          update.bind(7, id);
          // A failed UPDATE is returned through the failure callback that checkedWrite passes in.
          if (!update.run()) return failed(update.error());
          return {};
        });
    if (!written.ok()) return written;
    // The reply is read back after the write and is null if the asset is no longer found.
    data = assetDetailJson(guard.db(), id).value_or("null");
  }

  writeAudit("分配资产", id, entityName, "manual", 1,
             "原使用人：" + formerHolder + "；新使用人：" + newHolder);
  return core::Outcome::ok(std::move(data));
}

// An empty note is replaced by a fixed default, and the note overwrites the asset's description.
// The single UPDATE runs directly under the guard without checkedWrite.
Outcome reportAssetException(std::int64_t id, const std::string& noteText) {
  std::string note = trimmed(noteText);
  if (note.empty()) note = "人工报告异常";
  std::string entityName;
  std::string data = "null";
  {
    storage::DbGuard guard;
    storage::Db& db = guard.db();
    const auto current = findAsset(db, id);
    // A missing asset is refused with 404 while the guard is still held, and nothing is written.
    if (!current) return core::Status::refuse(404, kNotFound);
    entityName = assetName(*current);
    auto update = db.prepare(
        "UPDATE assets SET status = 'exception', description = ?, updated_at = CURRENT_TIMESTAMP WHERE id = "
        "?");
    update.bind(1, note).bind(2, id);
    if (!update.run()) return core::Status::databaseFailure(409, update.error(), "登记异常失败");
    data = assetDetailJson(db, id).value_or("null");
  }
  writeAudit("登记资产异常", id, entityName, "manual", 1, note);
  return core::Outcome::ok(std::move(data));
}

}  // namespace assets
