/*
 * Stores the asset form's master data and keeps the assets that name an item consistent with it. A
 * type's entry in kTypeColumns links it to the asset column holding item names. That column drives
 * the asset counts in listings, the rename cascade on update and the reference check on delete.
 * Create and update validate the resulting values with checkItem, write, and then read the row
 * back through itemJson to build the reply. Read failures while stepping rows are thrown, while
 * refusals travel back as statuses.
 */
#include "assets/support_items.h"

#include <stdexcept>
#include <utility>

#include "core/checked_write.h"
#include "core/json.h"
#include "storage/database.h"

namespace assets {
namespace {

struct TypeColumn {
  std::string_view type;
  const char* column;
};

// These are the only accepted types; supportItemColumn scans these four in order.
constexpr TypeColumn kTypeColumns[] = {
    {"location", "location_name"},
    {"supplier", "supplier_name"},
    {"category", "category_name"},
    {"depreciation", "depreciation_name"},
};

constexpr const char* kInvalidType = "主数据类型无效";
constexpr const char* kMissingFields = "类型、编码和名称不能为空";
constexpr const char* kNotFound = "主数据不存在";

// The select list shared by the list and the read-back; `column` names the asset column counted.
std::string itemSelect(const char* column) {
  // Without a column the count is the constant 0, so the select list has ten columns either way.
  // With a column it is a correlated subquery counting the assets whose column equals this item's
  // name.
  const std::string count =
      column == nullptr ? std::string("0")
                        : std::string("(SELECT COUNT(*) FROM assets a WHERE a.") + column + " = asi.name)";
  return "SELECT asi.id, asi.type, asi.code, asi.name, asi.status, asi.description, asi.sort_order, "
         "asi.created_at, asi.updated_at, " +
         count + " FROM asset_support_items asi";
}

// Reads columns by position, so it depends on the order in which itemSelect lists them.
void writeItem(core::JsonWriter& w, const storage::Statement& row) {
  w.beginObject();
  w.field("id", row.int64(0));
  w.field("type", row.text(1));
  w.field("code", row.text(2));
  w.field("name", row.text(3));
  w.field("status", row.text(4));
  w.field("description", row.optionalText(5));
  w.field("sortOrder", row.int64(6));
  w.field("createdAt", row.text(7));
  w.field("updatedAt", row.text(8));
  w.field("assetCount", row.int64(9));
  w.endObject();
}

// The stored row as it is before a change.
struct StoredItem {
  std::string type;
  std::string code;
  std::string name;
  std::string status;
  std::optional<std::string> description;
  std::int64_t sortOrder = 0;
};

std::optional<StoredItem> loadItem(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(
      "SELECT type, code, name, status, description, sort_order FROM asset_support_items WHERE id = ?");
  q.bind(1, id);
  // A missing row and a failed read both end the stepping. failed() tells them apart, so an error
  // is thrown rather than passing for not found.
  if (!q.next()) {
    if (q.failed()) throw std::runtime_error("support item read failed: " + q.error());
    return std::nullopt;
  }
  return StoredItem{q.text(0), q.text(1), q.text(2), q.text(3), q.optionalText(4), q.int64(5)};
}

// The item as JSON, or nullopt when it cannot be read.
std::optional<std::string> itemJson(storage::Db& db, std::int64_t id) {
  const auto stored = loadItem(db, id);
  if (!stored) return std::nullopt;
  // The stored type is read first because the counted column depends on it.
  auto q = db.prepare(itemSelect(supportItemColumn(stored->type)) + " WHERE asi.id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  core::JsonWriter w;
  writeItem(w, q);
  return w.take();
}

// Validation shared by create and update, on the values that would be stored.
core::Status checkItem(const StoredItem& item) {
  // Empty code or name is refused. For update this applies to the merged values, so a blank field
  // that was sent fails even when the stored one was valid.
  if (supportItemColumn(item.type) == nullptr) return core::Status::refuse(400, kInvalidType);
  if (item.code.empty() || item.name.empty()) return core::Status::refuse(400, kMissingFields);
  return {};
}

std::string statusOrDefault(const std::optional<std::string>& status) {
  // Absent and empty both become "active", so a status sent as "" resets to the default.
  return status && !status->empty() ? *status : std::string("active");
}

}  // namespace

const char* supportItemColumn(std::string_view type) {
  for (const auto& entry : kTypeColumns) {
    if (entry.type == type) return entry.column;
  }
  return nullptr;
}

Outcome listSupportItems(std::string_view type) {
  const char* column = supportItemColumn(type);
  if (column == nullptr) return core::Status::refuse(400, kInvalidType);
  return storage::withDb([&](storage::Db& db) {
    auto q = db.prepare(itemSelect(column) +
                        " WHERE asi.type = ? ORDER BY asi.sort_order ASC, asi.updated_at DESC, asi.id DESC");
    q.bind(1, type);
    core::JsonWriter w;
    w.beginArray();
    while (q.next()) writeItem(w, q);
    if (q.failed()) throw std::runtime_error("support item list failed: " + q.error());
    w.endArray();
    return core::Outcome::ok(w.take());
  });
}

Outcome createSupportItem(const SupportItemFields& fields) {
  StoredItem item;
  item.type = fields.type.value_or("");
  item.code = fields.code.value_or("");
  item.name = fields.name.value_or("");
  item.status = statusOrDefault(fields.status);
  item.description = fields.description;
  item.sortOrder = fields.sortOrder.value_or(0);
  // DbGuard is taken only after validation, so a refused body never reaches the database.
  if (auto refusal = checkItem(item); !refusal.ok()) return refusal;

  storage::DbGuard guard;
  storage::Db& db = guard.db();
  auto insert = db.prepare(
      "INSERT INTO asset_support_items (type, code, name, status, description, sort_order, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)");
  insert.bind(1, item.type).bind(2, item.code).bind(3, item.name).bind(4, item.status);
  insert.bindOptional(5, item.description).bind(6, item.sortOrder);
  if (!insert.run()) return core::Status::databaseFailure(409, insert.error(), "主数据保存失败");
  // The row is read back under the same guard, using the new row's id from lastInsertId.
  auto json = itemJson(db, db.lastInsertId());
  if (!json) return core::Status::refuse(409, "主数据保存后读取失败");
  return core::Outcome::created(std::move(*json));
}

Outcome updateSupportItem(std::int64_t id, const SupportItemFields& fields) {
  // The guard is held across the write and the read-back below, so both use one db handle.
  storage::DbGuard guard;
  const core::Status written = core::checkedWrite(
      guard.db(), "主数据更新失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        const auto stored = loadItem(db, id);
        if (!stored) return core::Status::refuse(404, kNotFound);
        // Only the members that were sent override stored values. A body carrying only sortOrder 5
        // keeps the stored type, code, name, status and description.
        StoredItem item = *stored;
        if (fields.type) item.type = *fields.type;
        if (fields.code) item.code = *fields.code;
        if (fields.name) item.name = *fields.name;
        if (fields.status) item.status = statusOrDefault(fields.status);
        if (fields.description) item.description = fields.description;
        if (fields.sortOrder) item.sortOrder = *fields.sortOrder;
        if (auto refusal = checkItem(item); !refusal.ok()) return refusal;

        auto update = db.prepare(
            "UPDATE asset_support_items SET type = ?, code = ?, name = ?, status = ?, description = ?, "
            "sort_order = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, item.type).bind(2, item.code).bind(3, item.name).bind(4, item.status);
        update.bindOptional(5, item.description).bind(6, item.sortOrder).bind(7, id);
        if (!update.run()) return failed(update.error());

        // Assets name the item through the column of the type they were filed under. An unchanged name
        // leaves them alone, so editing a description does not mark every asset as changed.
        const char* column = supportItemColumn(stored->type);
        if (column == nullptr || stored->name == item.name) return {};
        // Example: a location renamed from "Hall 1" to "Hall 2" rewrites location_name on every
        // asset holding "Hall 1". The column comes from the stored type, taken before any change
        // of type.
        auto cascade = db.prepare(std::string("UPDATE assets SET ") + column +
                                  " = ?, updated_at = CURRENT_TIMESTAMP WHERE " + column + " = ?");
        cascade.bind(1, item.name).bind(2, stored->name);
        if (!cascade.run()) return failed(cascade.error());
        return {};
      });
  // A refusal or failure from the write is returned as it is, with no read-back.
  if (!written.ok()) return written;
  auto json = itemJson(guard.db(), id);
  if (!json) return core::Status::refuse(409, "主数据更新后读取失败");
  return core::Outcome::ok(std::move(*json));
}

Outcome deleteSupportItem(std::int64_t id) {
  const core::Status written = core::checkedWrite(
      "主数据删除失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        const auto stored = loadItem(db, id);
        if (!stored) return core::Status::refuse(404, kNotFound);
        // An item whose stored type has no asset column skips the reference check.
        if (const char* column = supportItemColumn(stored->type)) {
          auto count = db.prepare(std::string("SELECT COUNT(*) FROM assets WHERE ") + column + " = ?");
          count.bind(1, stored->name);
          // A reference that cannot be counted must not pass for none.
          if (!count.next())
            throw std::runtime_error("support item reference count failed: " + count.error());
          // A single referencing asset is enough to refuse with 409, and the message embeds the
          // item's name.
          if (count.int64(0) > 0)
            return core::Status::refuse(409, "该" + stored->name + "仍被资产引用，无法删除");
        }
        auto remove = db.prepare("DELETE FROM asset_support_items WHERE id = ?");
        remove.bind(1, id);
        if (!remove.run()) return failed(remove.error());
        return {};
      });
  if (!written.ok()) return written;
  // The reply always reports one deletion; a missing item was already refused with 404 above.
  return core::Outcome::ok("{\"deleted\":1}");
}

}  // namespace assets
