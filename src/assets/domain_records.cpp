/*
 * Manages asset domain records and their event history in asset_domain_records and
 * asset_domain_events. Each public operation takes the database itself. Reads go through
 * storage::withDb. Writes hold a DbGuard and run their lookup, checks and statements inside
 * core::checkedWrite, then read the row back with recordJson for the reply. Status changes by
 * action come only from kTransitions. Quantity changes by action only for consumables. Refusals
 * are 400 for bad input, 404 for an unknown id and 409 for failed saves or read-backs; read errors
 * inside lookups and lists are thrown.
 */
#include "assets/domain_records.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked_write.h"
#include "core/json.h"
#include "storage/database.h"

namespace assets {
namespace {

// The accepted types and actions, checked by linear search in isDomainType and isDomainAction.
constexpr std::string_view kTypes[] = {"accessory", "consumable", "license", "failure", "request"};
constexpr std::string_view kActions[] = {"submit", "approve", "reject",  "start", "resolve",
                                         "close",  "issue",   "consume", "renew", "disable"};

struct Transition {
  std::string_view type;
  std::string_view action;
  const char* status;
};

// Each (type, action) pair maps to the status it leads to, and no pair appears twice. The target
// does not depend on the current status, so approving a closed request makes it approved. An
// accepted action with no entry for the record's type, such as license with submit, leaves the
// status unchanged.
constexpr Transition kTransitions[] = {
    {"request", "submit", "pending"},  {"request", "approve", "approved"},
    {"request", "reject", "disabled"}, {"request", "close", "closed"},
    {"failure", "submit", "pending"},  {"failure", "start", "processing"},
    {"failure", "resolve", "closed"},  {"failure", "close", "closed"},
    {"consumable", "issue", "active"}, {"consumable", "consume", "processing"},
    {"consumable", "close", "closed"}, {"consumable", "disable", "disabled"},
    {"accessory", "issue", "active"},  {"accessory", "disable", "disabled"},
    {"accessory", "close", "closed"},  {"license", "renew", "active"},
    {"license", "close", "closed"},    {"license", "disable", "disabled"},
};

constexpr const char* kMissingFields = "类型、编码和标题不能为空";
constexpr const char* kNotFound = "资产扩展记录不存在";

// writeRecord reads these columns by index, so the column order here and the indexes there must
// change together.
constexpr const char* kRecordSelect =
    "SELECT id, type, code, title, status, asset_id, asset_no, owner_name, quantity, amount, vendor, "
    "started_at, due_at, description, metadata, created_at, updated_at FROM asset_domain_records";

// Writes one row of kRecordSelect as a JSON object. amount becomes null or a number. metadata is
// written through rawOrString instead of field.
void writeRecord(core::JsonWriter& w, const storage::Statement& row) {
  w.beginObject();
  w.field("id", row.int64(0));
  w.field("type", row.text(1));
  w.field("code", row.text(2));
  w.field("title", row.text(3));
  w.field("status", row.text(4));
  w.field("assetId", row.optionalInt64(5));
  w.field("assetNo", row.optionalText(6));
  w.field("ownerName", row.optionalText(7));
  w.field("quantity", row.int64(8));
  w.key("amount");
  if (row.isNull(9)) {
    w.null();
  } else {
    w.value(row.real(9));
  }
  w.field("vendor", row.optionalText(10));
  w.field("startedAt", row.optionalText(11));
  w.field("dueAt", row.optionalText(12));
  w.field("description", row.optionalText(13));
  w.key("metadata").rawOrString(row.text(14));
  w.field("createdAt", row.text(15));
  w.field("updatedAt", row.text(16));
  w.endObject();
}

// Reads one record back for the replies of create, update and action. std::nullopt is returned
// both when the row is missing and when the read fails; callers answer either case with 409.
std::optional<std::string> recordJson(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kRecordSelect) + " WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  core::JsonWriter w;
  writeRecord(w, q);
  return w.take();
}

struct StoredState {
  std::string type;
  std::string status;
  std::int64_t quantity = 0;
};

// Loads only what the checks need. A missing row gives nullopt, while a read error throws, so a
// failed read is never answered as 404.
std::optional<StoredState> loadState(storage::Db& db, std::int64_t id) {
  auto q = db.prepare("SELECT type, status, quantity FROM asset_domain_records WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) {
    if (q.failed()) throw std::runtime_error("domain record read failed: " + q.error());
    return std::nullopt;
  }
  return StoredState{q.text(0), q.text(1), q.int64(2)};
}

// The type must be one of the five, since DomainRecordFields carries "" otherwise; code and title
// must be non-empty.
core::Status checkFields(const DomainRecordFields& fields) {
  if (!isDomainType(fields.type) || fields.code.empty() || fields.title.empty()) {
    return core::Status::refuse(400, kMissingFields);
  }
  return {};
}

// Binds the fourteen columns shared by the insert and the update, in their order.
void bindFields(storage::Statement& st, const DomainRecordFields& fields, std::int64_t quantity) {
  st.bind(1, fields.type).bind(2, fields.code).bind(3, fields.title);
  // An absent status is written as "active" and absent metadata as "{}", and this applies to
  // updates too, so an edit that omits status sets the record back to active.
  st.bind(4, fields.status.value_or("active"));
  st.bindOptional(5, fields.assetId);
  st.bindOptional(6, fields.assetNo).bindOptional(7, fields.ownerName);
  st.bind(8, quantity);
  if (fields.amount) {
    st.bind(9, *fields.amount);
  } else {
    st.bindNull(9);
  }
  st.bindOptional(10, fields.vendor).bindOptional(11, fields.startedAt).bindOptional(12, fields.dueAt);
  st.bindOptional(13, fields.description);
  st.bind(14, fields.metadata.value_or("{}"));
}

}  // namespace

bool isDomainType(std::string_view type) {
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

bool isDomainAction(std::string_view action) {
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

// Example: ("failure", "start", "pending") gives "processing", while ("license", "issue",
// "active") finds no entry and returns "active".
std::string domainStatusAfter(std::string_view type, std::string_view action, const std::string& current) {
  for (const auto& t : kTransitions) {
    if (t.type == type && t.action == action) return t.status;
  }
  return current;
}

// __builtin_add_overflow detects the wrap. 5 + (-8) is -3, which clamps to 0. INT64_MAX + 1
// overflows upward and saturates at INT64_MAX. An overflow downward, with a negative delta, gives
// 0.
std::int64_t consumableQuantityAfter(std::int64_t stored, std::int64_t delta) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(stored, delta, &sum)) {
    sum = delta > 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  return std::max<std::int64_t>(sum, 0);
}

// The conditions are built first and bound in the same order: type when it is a known type, then
// the same %keyword% pattern five times. An unknown type is ignored, not refused, so all types are
// listed. A % or _ typed in the keyword acts as a LIKE wildcard.
Outcome listDomainRecords(std::string_view type, std::string_view keyword) {
  std::string sql = kRecordSelect;
  std::vector<std::string> conditions;
  const bool byType = isDomainType(type);
  const bool byKeyword = !keyword.empty();
  if (byType) conditions.emplace_back("type = ?");
  if (byKeyword) {
    conditions.emplace_back(
        "(code LIKE ? OR title LIKE ? OR asset_no LIKE ? OR owner_name LIKE ? OR vendor LIKE ?)");
  }
  // The first condition gets " WHERE " and later ones " AND "; with no conditions the query has no
  // filter.
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY updated_at DESC, id DESC";

  return storage::withDb([&](storage::Db& db) {
    auto q = db.prepare(sql);
    int index = 1;
    if (byType) q.bind(index++, type);
    if (byKeyword) {
      const std::string pattern = "%" + std::string(keyword) + "%";
      for (int i = 0; i < 5; ++i) q.bind(index++, pattern);
    }
    core::JsonWriter w;
    w.beginArray();
    while (q.next()) writeRecord(w, q);
    if (q.failed()) throw std::runtime_error("domain record list failed: " + q.error());
    w.endArray();
    return core::Outcome::ok(w.take());
  });
}

// Fields are validated before the lock is taken. Quantity defaults to 1 and is raised to at least
// 1, so 0 or -3 become 1, whereas update allows 0. The insert runs outside checkedWrite, and a
// refused insert answers 409 with the database message.
Outcome createDomainRecord(const DomainRecordFields& fields) {
  if (auto refusal = checkFields(fields); !refusal.ok()) return refusal;
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  auto insert = db.prepare(
      "INSERT INTO asset_domain_records (type, code, title, status, asset_id, asset_no, owner_name, "
      "quantity, "
      "amount, vendor, started_at, due_at, description, metadata, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  bindFields(insert, fields, std::max<std::int64_t>(fields.quantity.value_or(1), 1));
  if (!insert.run()) return core::Status::databaseFailure(409, insert.error(), "资产扩展记录保存失败");
  auto json = recordJson(db, db.lastInsertId());
  if (!json) return core::Status::refuse(409, "资产扩展记录保存后读取失败");
  return core::Outcome::created(std::move(*json));
}

// The unknown-id check comes before field validation, so an unknown id with bad fields answers
// 404. A negative quantity that is sent becomes 0. The read-back runs after checkedWrite returns,
// still under the same guard.
Outcome updateDomainRecord(std::int64_t id, const DomainRecordFields& fields) {
  storage::DbGuard guard;
  const core::Status written = core::checkedWrite(
      guard.db(), "资产扩展记录更新失败",
      [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        const auto stored = loadState(db, id);
        if (!stored) return core::Status::refuse(404, kNotFound);
        if (auto refusal = checkFields(fields); !refusal.ok()) return refusal;
        // An edit that does not send the quantity keeps it: a depleted consumable stays at zero.
        const std::int64_t quantity =
            fields.quantity ? std::max<std::int64_t>(*fields.quantity, 0) : stored->quantity;
        auto update = db.prepare(
            "UPDATE asset_domain_records SET type = ?, code = ?, title = ?, status = ?, asset_id = ?, "
            "asset_no = ?, owner_name = ?, quantity = ?, amount = ?, vendor = ?, started_at = ?, due_at = ?, "
            "description = ?, metadata = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        bindFields(update, fields, quantity);
        update.bind(15, id);
        if (!update.run()) return failed(update.error());
        return {};
      });
  if (!written.ok()) return written;
  auto json = recordJson(guard.db(), id);
  if (!json) return core::Status::refuse(409, "资产扩展记录更新后读取失败");
  return core::Outcome::ok(std::move(*json));
}

// The existence check answers 404 for an unknown id instead of deleting zero rows. This function
// deletes no events.
Outcome deleteDomainRecord(std::int64_t id) {
  storage::DbGuard guard;
  const core::Status written =
      core::checkedWrite(guard.db(), "资产扩展记录删除失败",
                         [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
                           if (!loadState(db, id)) return core::Status::refuse(404, kNotFound);
                           auto remove = db.prepare("DELETE FROM asset_domain_records WHERE id = ?");
                           remove.bind(1, id);
                           if (!remove.run()) return failed(remove.error());
                           return {};
                         });
  if (!written.ok()) return written;
  return core::Outcome::ok("{\"deleted\":1}");
}

// Checking existence first makes an unknown id a 404 and a known record without events an empty
// array.
Outcome listDomainEvents(std::int64_t id) {
  return storage::withDb([&](storage::Db& db) -> Outcome {
    if (!loadState(db, id)) return core::Status::refuse(404, kNotFound);
    auto q = db.prepare(
        "SELECT id, record_id, action, from_status, to_status, quantity_delta, note, operator_name, "
        "created_at "
        "FROM asset_domain_events WHERE record_id = ? ORDER BY id DESC");
    q.bind(1, id);
    core::JsonWriter w;
    w.beginArray();
    while (q.next()) {
      w.beginObject();
      w.field("id", q.int64(0));
      w.field("recordId", q.int64(1));
      w.field("action", q.text(2));
      w.field("fromStatus", q.optionalText(3));
      w.field("toStatus", q.optionalText(4));
      w.field("quantityDelta", q.optionalInt64(5));
      w.field("note", q.optionalText(6));
      w.field("operatorName", q.optionalText(7));
      w.field("createdAt", q.text(8));
      w.endObject();
    }
    if (q.failed()) throw std::runtime_error("domain event list failed: " + q.error());
    w.endArray();
    return core::Outcome::ok(w.take());
  });
}

// An unknown id (404) is checked before an invalid action (400). The quantity moves only for
// consumables when a delta is sent, yet the event records any sent delta. Example: an active
// consumable at 3 with consume and delta -5 becomes processing at 0, and its event holds active to
// processing with -5.
Outcome applyDomainAction(std::int64_t id, const DomainActionInput& input) {
  storage::DbGuard guard;
  const core::Status written = core::checkedWrite(
      guard.db(), "资产扩展记录操作失败",
      [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        const auto stored = loadState(db, id);
        if (!stored) return core::Status::refuse(404, kNotFound);
        if (!isDomainAction(input.action)) return core::Status::refuse(400, "动作类型无效");
        const std::string status = domainStatusAfter(stored->type, input.action, stored->status);
        const std::int64_t quantity = stored->type == "consumable" && input.quantityDelta
                                          ? consumableQuantityAfter(stored->quantity, *input.quantityDelta)
                                          : stored->quantity;
        auto update = db.prepare(
            "UPDATE asset_domain_records SET status = ?, quantity = ?, updated_at = CURRENT_TIMESTAMP "
            "WHERE id = ?");
        update.bind(1, status).bind(2, quantity).bind(3, id);
        if (!update.run()) return failed(update.error());
        // The move and its event commit together, so the history never misses a change.
        auto event = db.prepare(
            "INSERT INTO asset_domain_events (record_id, action, from_status, to_status, quantity_delta, "
            "note, "
            "operator_name) VALUES (?, ?, ?, ?, ?, ?, ?)");
        event.bind(1, id).bind(2, input.action).bind(3, stored->status).bind(4, status);
        event.bindOptional(5, input.quantityDelta);
        event.bindOptional(6, std::optional<std::string>(input.note));
        event.bindOptional(7, std::optional<std::string>(input.operatorName));
        if (!event.run()) return failed(event.error());
        return {};
      });
  if (!written.ok()) return written;
  // The reply is read after checkedWrite has finished, so it shows the stored row.
  auto json = recordJson(guard.db(), id);
  if (!json) return core::Status::refuse(409, "资产扩展记录操作后读取失败");
  return core::Outcome::ok(std::move(*json));
}

}  // namespace assets
