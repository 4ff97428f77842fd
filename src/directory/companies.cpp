/*
 * Runs the company routes. Each write does its checks and SQL inside a core::checkedWrite closure
 * that receives the `Db`. The closure stores the resulting record and change detail in locals, and
 * the log entry and telemetry are written only after it returns. insertCompany holds the create
 * checks, so other writers can call it inside their own write; createCompany wraps it. Updates
 * also bring the company's own assets and batches in line through followCompany and syncBatches.
 * Refusals use 400 for bad input, 404 for a missing company and 409 for conflicts with stored
 * data.
 */
#include "directory/companies.h"

#include <map>

#include "audit/telemetry.h"
#include "core/checked_write.h"
#include "directory/codes.h"
#include "directory/hooks.h"

namespace directory {
namespace {

// Route recorded in create telemetry. Item routes append "/<id>": id 7 gives
// "/api/org/companies/7".
constexpr const char* kCollectionPath = "/api/org/companies";

std::string itemPath(std::int64_t id) {
  return std::string(kCollectionPath) + "/" + std::to_string(id);
}

// Both the before and after texts of an update are built here, so describeChange sees matching
// positions. The parent is shown by name through nameOf, and "" for a top-level company.
FieldTexts companyFields(storage::Db& db, const CompanyRecord& c) {
  return {
      {"公司名称", c.name},
      {"公司编码", c.code},
      {"上级公司", nameOf(db, "organizations", c.parentOrganizationId)},
      {"公司状态", unitStatusText(c.status)},
      {"公司说明", c.description.value_or("")},
  };
}

// Loads the whole table as an id → parent map, so isSelfOrDescendant can walk the tree without
// further queries.
std::map<std::int64_t, std::optional<std::int64_t>> companyParents(storage::Db& db) {
  std::map<std::int64_t, std::optional<std::int64_t>> parents;
  auto q = db.prepare("SELECT id, parent_organization_id FROM organizations");
  while (q.next()) parents[q.int64(0)] = q.optionalInt64(1);
  return parents;
}

std::optional<std::string> nameConflict(storage::Db& db, const std::string& name,
                                        std::optional<std::int64_t> self) {
  // Company names are unique across the whole table. The lowest-id holder of the name is read, and
  // a match on `self` is not a conflict.
  auto q = db.prepare("SELECT id, code FROM organizations WHERE name = ? ORDER BY id ASC LIMIT 1");
  q.bind(1, name);
  if (!q.next() || (self && q.int64(0) == *self)) return std::nullopt;
  std::string message = "公司名称“" + name + "”已存在";
  // The holder's code is added to the message only when it is non-empty.
  if (const std::string code = q.text(1); !code.empty()) message += "（编码" + code + "）";
  return message;
}

// Shorthand for a single count. It goes through sumOfCounts, so a failed count throws here too.
std::int64_t count(storage::Db& db, const char* sql, std::int64_t id) {
  return sumOfCounts(db, {sql}, id);
}

// Called only after the write succeeded. The payload repeats the record's id, name, code, status
// and parent.
void emitEvent(const char* action, const std::string& route, const CompanyRecord& c) {
  core::JsonWriter w;
  beginTelemetryEvent(w, "company", action, route);
  w.field("companyId", c.id);
  w.field("companyName", c.name);
  w.field("companyCode", c.code);
  w.field("companyStatus", c.status);
  w.field("parentOrganizationId", c.parentOrganizationId);
  w.endObject();
  audit::EmitTelemetryEvent(w.take());
}

std::string companyJson(const CompanyRecord& c) {
  core::JsonWriter w;
  writeCompanyJson(w, c);
  return w.take();
}

}  // namespace

void writeCompanyJson(core::JsonWriter& w, const CompanyRecord& c) {
  w.beginObject();
  w.field("id", c.id);
  w.field("name", c.name);
  w.field("code", c.code);
  w.field("status", c.status);
  w.field("description", c.description);
  w.field("parentOrganizationId", c.parentOrganizationId);
  w.field("createdAt", c.createdAt);
  w.field("updatedAt", c.updatedAt);
  w.endObject();
}

std::string companyListJson(storage::Db& db) {
  core::JsonWriter w;
  w.beginArray();
  for (const auto& c : listCompanies(db)) writeCompanyJson(w, c);
  w.endArray();
  return w.take();
}

core::Result<CompanyRecord> insertCompany(storage::Db& db, const CompanyInput& in,
                                          audit::ChangeDetail& detail) {
  // Used both for an SQL error, with its text, and for a row that cannot be read back, with "".
  const core::WriteFailure failed{"创建公司失败"};
  // The checks run in a fixed order: name present, parent exists, status, name conflict, code
  // conflict, parent active. The first failure decides the reply.
  if (in.name.empty()) return core::Status::refuse(400, "公司名称必填");
  std::optional<CompanyRecord> parent;
  if (in.parentOrganizationId) {
    parent = findCompany(db, *in.parentOrganizationId);
    if (!parent) return core::Status::refuse(400, "上级公司不存在");
  }
  // A given code is used as it stands. Otherwise one is generated from the siblings under the same
  // parent before the conflict checks, so a generated code is checked like a given one.
  const std::string code = in.code ? *in.code : generateCompanyCode(db, in.parentOrganizationId);
  const std::string status = in.status.value_or("active");
  // A new company can only start active; deactivating it is an update.
  if (status != "active")
    return core::Status::refuse(400, "新增公司必须为启用状态，停用只能在创建后通过编辑操作执行");
  if (auto message = nameConflict(db, in.name, std::nullopt)) return core::Status::refuse(409, *message);
  if (auto message = codeConflict(db, code, Entity::Company, std::nullopt))
    return core::Status::refuse(409, *message);
  // This runs after the conflict checks, so a duplicate name or code is reported before an
  // inactive parent.
  if (parent && parent->status != "active") {
    return core::Status::refuse(409, "上级公司已停用，不能在停用公司下新增启用中的公司");
  }

  auto insert = db.prepare(
      "INSERT INTO organizations (name, code, status, description, parent_organization_id) VALUES (?, ?, ?, "
      "?, ?)");
  insert.bind(1, in.name).bind(2, code).bind(3, status);
  insert.bindOptional(4, in.description).bindOptional(5, in.parentOrganizationId);
  if (!insert.run()) return failed(insert.error());
  // Reads the new row back by lastInsertId, so the returned record, including its id, is what was
  // stored.
  auto created = findCompany(db, db.lastInsertId());
  if (!created) return failed("");
  // An empty `before` makes every filled field appear as a new value.
  describeChange(detail, {}, companyFields(db, *created));
  detail.addLine(std::string("新增来源：") + createSourceText(in.source));
  return *created;
}

Outcome createCompany(const CompanyInput& in) {
  // Set only when the closure succeeds. The code after the ok check relies on that when it
  // dereferences it.
  std::optional<CompanyRecord> created;
  audit::ChangeDetail detail;
  const core::Status written =
      core::checkedWrite("创建公司失败", [&](storage::Db& db, const core::WriteFailure&) -> core::Status {
        auto inserted = insertCompany(db, in, detail);
        if (!inserted) return inserted.status();
        created = *inserted;
        return {};
      });
  // Refusals and failures return here, so a refused create writes no log entry and no telemetry.
  if (!written.ok()) return written;

  logOperation("company", created->id, createActionLabel(Entity::Company, in.source), detail.text(),
               in.source);
  emitEvent("create", kCollectionPath, *created);
  return core::Outcome::created(companyJson(*created));
}

Outcome updateCompany(std::int64_t id, const CompanyInput& in) {
  std::optional<CompanyRecord> updated;
  audit::ChangeDetail detail;
  const core::Status written = core::checkedWrite(
      "更新公司失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        // Read first, so an unknown id answers 404 before any input check.
        const auto stored = findCompany(db, id);
        if (!stored) return core::Status::refuse(404, "公司不存在");
        if (in.name.empty()) return core::Status::refuse(400, "公司名称必填");
        std::optional<CompanyRecord> parent;
        if (in.parentOrganizationId) {
          parent = findCompany(db, *in.parentOrganizationId);
          if (!parent) return core::Status::refuse(400, "上级公司不存在");
          // A parent that is the company itself or one of its descendants would close a cycle in
          // the tree.
          if (isSelfOrDescendant(id, *in.parentOrganizationId, companyParents(db))) {
            return core::Status::refuse(400, "上级公司不能选择自身或下级公司");
          }
        }
        // The code comes from, in order: the given code, the stored code, or a new one generated
        // under the requested parent. A company stored without a code gets one on its first
        // update.
        const std::string code = in.code                 ? *in.code
                                 : !stored->code.empty() ? stored->code
                                                         : generateCompanyCode(db, in.parentOrganizationId);
        // An absent status keeps the stored one. Description and parent are written as given, not
        // taken from the stored row.
        const std::string status = in.status.value_or(stored->status);
        if (auto message = nameConflict(db, in.name, id)) return core::Status::refuse(409, *message);
        if (auto message = codeConflict(db, code, Entity::Company, id))
          return core::Status::refuse(409, *message);
        // Checked only when the result is active. A company may stay or become inactive under an
        // inactive parent.
        if (status == "active" && parent && parent->status != "active") {
          return core::Status::refuse(409, "上级公司已停用，不能启用或迁入该公司");
        }
        // Deactivation needs three things: another active company must remain, no active
        // sub-company may remain, and the company may hold no departments or people, whatever
        // their status.
        if (isDeactivation(stored->status, status)) {
          // With one active company, this one, the count is 0 and deactivation is refused.
          if (count(db, "SELECT COUNT(*) FROM organizations WHERE status = 'active' AND id <> ?", id) == 0) {
            return core::Status::refuse(409, "当前已是最后一个启用中的公司，至少保留一个激活公司后才能停用");
          }
          if (count(
                  db,
                  "SELECT COUNT(*) FROM organizations WHERE parent_organization_id = ? AND status = 'active'",
                  id) > 0) {
            return core::Status::refuse(409, "停用公司前，请先处理仍在启用中的下级公司");
          }
          if (sumOfCounts(db,
                          {"SELECT COUNT(*) FROM departments WHERE organization_id = ?",
                           "SELECT COUNT(*) FROM people WHERE organization_id = ?"},
                          id) > 0) {
            return core::Status::refuse(
                409, "停用公司前，请先将该公司下的部门和员工迁移到其他激活公司，迁移完成后再停用");
          }
        }

        // Taken before the UPDATE, so the detail compares the old row with the new one.
        const FieldTexts before = companyFields(db, *stored);
        auto update = db.prepare(
            "UPDATE organizations SET name = ?, code = ?, status = ?, description = ?, "
            "parent_organization_id = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, in.name).bind(2, code).bind(3, status);
        update.bindOptional(4, in.description).bindOptional(5, in.parentOrganizationId).bind(6, id);
        if (!update.run()) return failed(update.error());

        // Assets assigned to the company itself (no department, no holder) follow its name and activation.
        const std::int64_t assets =
            followCompany(db, {id, status == "active" ? std::optional<std::string>(in.name) : std::nullopt});
        // The company's batches are brought in line on every successful update, whatever field
        // changed.
        const int batches = syncBatches(db, id);

        updated = findCompany(db, id);
        // If the row cannot be read back, the detail holds only the sync lines, no event is sent
        // and the reply body is "null".
        if (updated) describeChange(detail, before, companyFields(db, *updated));
        describeSync(detail, in.source, "直属公司", assets, batches);
        return {};
      });
  if (!written.ok()) return written;

  logOperation("company", id, updateActionLabel(Entity::Company, in.source), detail.text(), in.source);
  if (updated) emitEvent("update", itemPath(id), *updated);
  return core::Outcome::ok(updated ? companyJson(*updated) : "null");
}

Outcome deleteCompany(std::int64_t id) {
  std::optional<CompanyRecord> removed;
  const core::Status written = core::checkedWrite(
      "删除公司失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        // Assigned before the 404 check. After a successful delete it still holds the deleted row
        // for the telemetry event.
        removed = findCompany(db, id);
        if (!removed) {
          return core::Status::refuse(404, "公司不存在");
        }
        // Sub-companies, departments and people are added to referencesElsewhere. Any nonzero
        // total refuses, so a tree has to be removed from its leaves upward.
        const std::int64_t references =
            sumOfCounts(db,
                        {
                            "SELECT COUNT(*) FROM organizations WHERE parent_organization_id = ?",
                            "SELECT COUNT(*) FROM departments WHERE organization_id = ?",
                            "SELECT COUNT(*) FROM people WHERE organization_id = ?",
                        },
                        id) +
            referencesElsewhere(db, Entity::Company, id);
        if (references > 0) {
          return core::Status::refuse(
              409, "当前公司下仍有下级公司、部门、员工或历史业务数据，请先从最底层节点开始清理后再删除公司");
        }
        auto remove = db.prepare("DELETE FROM organizations WHERE id = ?");
        remove.bind(1, id);
        if (!remove.run()) return failed(remove.error());
        return {};
      });
  if (!written.ok()) return written;

  audit::ChangeDetail detail;
  detail.addLine("联动约束：删除前已校验直属资产占用与采集批次引用");
  // Deletes are always logged with the manual source.
  logOperation("company", id, deleteActionLabel(Entity::Company), detail.text(), OperationSource::Manual);
  emitEvent("delete", itemPath(id), *removed);
  return core::Outcome::ok(R"({"deleted":1})");
}

Outcome companyLogs(std::int64_t id) {
  storage::DbGuard guard;
  // DbGuard holds the lock for both the existence check and the log read.
  if (!findCompany(guard.db(), id)) return core::Status::refuse(404, "公司不存在");
  return core::Outcome::ok(audit::organizationLogJson(guard.db(), "company", id));
}

}  // namespace directory
