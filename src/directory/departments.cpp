/*
 * Runs the department routes in the same shape as the company ones. Checks and SQL run inside a
 * core::checkedWrite closure, results are stored in locals, and the log entry and telemetry follow
 * once it returns. A department belongs to one company and may have a parent department in that
 * same company. Names are unique per company, while codes share the directory-wide space through
 * codeConflict. Moving a department to another company needs it to have no sub-departments and no
 * people, and the batches of both companies are then brought in line.
 */
#include "directory/departments.h"

#include <map>

#include "audit/telemetry.h"
#include "core/checked_write.h"
#include "directory/codes.h"
#include "directory/hooks.h"

namespace directory {
namespace {

// Route recorded in create telemetry. Item routes append "/<id>".
constexpr const char* kCollectionPath = "/api/org/departments";

std::string itemPath(std::int64_t id) {
  return std::string(kCollectionPath) + "/" + std::to_string(id);
}

// The company and parent department are shown by name. Update uses this builder for both sides, so
// the positions match for describeChange.
FieldTexts departmentFields(storage::Db& db, const DepartmentRecord& d) {
  return {
      {"所属公司", nameOf(db, "organizations", d.organizationId)},
      {"上级部门", nameOf(db, "departments", d.parentDepartmentId)},
      {"部门名称", d.name},
      {"部门编码", d.code.value_or("")},
      {"部门状态", unitStatusText(d.status)},
  };
}

// Loads the whole table as an id → parent map, so the cycle check on a new parent needs no further
// queries.
std::map<std::int64_t, std::optional<std::int64_t>> departmentParents(storage::Db& db) {
  std::map<std::int64_t, std::optional<std::int64_t>> parents;
  auto q = db.prepare("SELECT id, parent_department_id FROM departments");
  while (q.next()) parents[q.int64(0)] = q.optionalInt64(1);
  return parents;
}

std::optional<std::string> nameConflict(storage::Db& db, std::int64_t organizationId, const std::string& name,
                                        std::optional<std::int64_t> self) {
  // Uniqueness is scoped to one company, so the same name may exist in another company. COALESCE
  // makes a department without a code read as "", and no code is added to the message.
  auto q = db.prepare(
      "SELECT id, COALESCE(code, '') FROM departments WHERE organization_id = ? AND name = ? ORDER BY id ASC "
      "LIMIT 1");
  q.bind(1, organizationId).bind(2, name);
  if (!q.next() || (self && q.int64(0) == *self)) return std::nullopt;
  std::string message = "同一公司下已存在部门“" + name + "”";
  if (const std::string code = q.text(1); !code.empty()) message += "（编码" + code + "）";
  return message;
}

// Called only after the write succeeded. The payload carries the company id and the department's
// own id, name, code, status and parent.
void emitEvent(const char* action, const std::string& route, const DepartmentRecord& d) {
  core::JsonWriter w;
  beginTelemetryEvent(w, "department", action, route);
  w.field("organizationId", d.organizationId);
  w.field("departmentId", d.id);
  w.field("departmentName", d.name);
  w.field("departmentCode", d.code);
  w.field("departmentStatus", d.status);
  w.field("parentDepartmentId", d.parentDepartmentId);
  w.endObject();
  audit::EmitTelemetryEvent(w.take());
}

std::string departmentJson(const DepartmentRecord& d) {
  core::JsonWriter w;
  writeDepartmentJson(w, d);
  return w.take();
}

}  // namespace

void writeDepartmentJson(core::JsonWriter& w, const DepartmentRecord& d) {
  w.beginObject();
  w.field("id", d.id);
  w.field("organizationId", d.organizationId);
  w.field("parentDepartmentId", d.parentDepartmentId);
  w.field("name", d.name);
  w.field("code", d.code);
  w.field("status", d.status);
  w.field("createdAt", d.createdAt);
  w.field("updatedAt", d.updatedAt);
  w.endObject();
}

// `organizationId` is passed straight to listDepartments, which does the filtering.
std::string departmentListJson(storage::Db& db, std::optional<std::int64_t> organizationId) {
  core::JsonWriter w;
  w.beginArray();
  for (const auto& d : listDepartments(db, organizationId)) writeDepartmentJson(w, d);
  w.endArray();
  return w.take();
}

core::Result<DepartmentRecord> insertDepartment(storage::Db& db, const DepartmentInput& in,
                                                audit::ChangeDetail& detail) {
  const core::WriteFailure failed{"创建部门失败"};
  // The company is required on create. On update it falls back to the stored one.
  if (!in.organizationId) return core::Status::refuse(400, "organizationId 必填");
  if (in.name.empty()) return core::Status::refuse(400, "部门名称必填");
  const auto company = findCompany(db, *in.organizationId);
  if (!company) return core::Status::refuse(400, "公司不存在");
  std::optional<DepartmentRecord> parent;
  if (in.parentDepartmentId) {
    parent = findDepartment(db, *in.parentDepartmentId);
    // A parent in another company is refused with the same message as a missing parent.
    if (!parent || parent->organizationId != company->id) {
      return core::Status::refuse(400, "上级部门不存在或不属于当前公司");
    }
  }
  // Without a given code, one is generated among the siblings under the requested parent. The
  // prefix is the parent's code, or the company code for a top-level department.
  const std::string code =
      in.code ? *in.code : generateDepartmentCode(db, company->id, in.parentDepartmentId);
  const std::string status = in.status.value_or("active");
  // A new department can only start active; deactivating it is an update.
  if (status != "active")
    return core::Status::refuse(400, "新增部门必须为启用状态，停用只能在创建后通过编辑操作执行");
  if (auto message = nameConflict(db, company->id, in.name, std::nullopt))
    return core::Status::refuse(409, *message);
  if (auto message = codeConflict(db, code, Entity::Department, std::nullopt))
    return core::Status::refuse(409, *message);
  // The activity of the company and the parent is checked last, after the name and code conflicts.
  if (company->status != "active")
    return core::Status::refuse(409, "所属公司已停用，不能在停用公司下新增启用中的部门");
  if (parent && parent->status != "active") {
    return core::Status::refuse(409, "上级部门已停用，不能在停用部门下新增启用中的部门");
  }

  auto insert = db.prepare(
      "INSERT INTO departments (organization_id, parent_department_id, name, code, status) VALUES (?, ?, ?, "
      "?, "
      "?)");
  insert.bind(1, company->id).bindOptional(2, in.parentDepartmentId).bind(3, in.name);
  // `code` is always a string here, given or generated, so a create never leaves the column empty
  // through this bind.
  insert.bindOptional(4, std::optional<std::string>(code)).bind(5, status);
  if (!insert.run()) return failed(insert.error());
  // Reads the new row back by lastInsertId, so the returned record is what was stored.
  auto created = findDepartment(db, db.lastInsertId());
  if (!created) return failed("");
  // An empty `before` makes every filled field appear as a new value.
  describeChange(detail, {}, departmentFields(db, *created));
  detail.addLine(std::string("新增来源：") + createSourceText(in.source));
  return *created;
}

Outcome createDepartment(const DepartmentInput& in) {
  // Set only when the closure succeeds. The code after the ok check relies on that when it
  // dereferences it.
  std::optional<DepartmentRecord> created;
  audit::ChangeDetail detail;
  const core::Status written =
      core::checkedWrite("创建部门失败", [&](storage::Db& db, const core::WriteFailure&) -> core::Status {
        auto inserted = insertDepartment(db, in, detail);
        if (!inserted) return inserted.status();
        created = *inserted;
        return {};
      });
  // Refusals and failures return here, before any log entry or telemetry.
  if (!written.ok()) return written;

  logOperation("department", created->id, createActionLabel(Entity::Department, in.source), detail.text(),
               in.source);
  emitEvent("create", kCollectionPath, *created);
  return core::Outcome::created(departmentJson(*created));
}

Outcome updateDepartment(std::int64_t id, const DepartmentInput& in) {
  std::optional<DepartmentRecord> updated;
  audit::ChangeDetail detail;
  const core::Status written = core::checkedWrite(
      "更新部门失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        const auto stored = findDepartment(db, id);
        if (!stored) return core::Status::refuse(404, "部门不存在");
        // An absent organizationId keeps the department in its stored company. That company is
        // then checked to exist.
        const std::int64_t organizationId = in.organizationId.value_or(stored->organizationId);
        if (in.name.empty()) return core::Status::refuse(400, "部门名称必填");
        const auto company = findCompany(db, organizationId);
        if (!company) return core::Status::refuse(400, "公司不存在");
        std::optional<DepartmentRecord> parent;
        if (in.parentDepartmentId) {
          parent = findDepartment(db, *in.parentDepartmentId);
          // The parent must belong to the target company, not the stored one, so a move must name
          // a parent in the new company or none.
          if (!parent || parent->organizationId != organizationId) {
            return core::Status::refuse(400, "上级部门不存在或不属于当前公司");
          }
          // A parent that is the department itself or one of its descendants would close a cycle.
          if (isSelfOrDescendant(id, *in.parentDepartmentId, departmentParents(db))) {
            return core::Status::refuse(400, "上级部门不能选择自身或下级部门");
          }
        }
        // A stored NULL code reads as "", which leads to generating one.
        const std::string storedCode = stored->code.value_or("");
        const std::string code = in.code ? *in.code
                                 : !storedCode.empty()
                                     ? storedCode
                                     : generateDepartmentCode(db, organizationId, in.parentDepartmentId);
        // A move is refused when any sub-department or any person with this as primary department
        // exists, whatever their status.
        const bool moved = organizationId != stored->organizationId;
        if (moved && sumOfCounts(db,
                                 {"SELECT COUNT(*) FROM departments WHERE parent_department_id = ?",
                                  "SELECT COUNT(*) FROM people WHERE primary_department_id = ?"},
                                 id) > 0) {
          return core::Status::refuse(
              409, "该部门下仍有子部门或员工，不能直接跨公司迁移，请先处理下级结构后再调整所属公司");
        }
        // The name is checked within the target company, so a move can clash with a department
        // already there.
        if (auto message = nameConflict(db, organizationId, in.name, id))
          return core::Status::refuse(409, *message);
        if (auto message = codeConflict(db, code, Entity::Department, id))
          return core::Status::refuse(409, *message);
        // An absent status keeps the stored one. The parent, unlike company and status, is written
        // as given.
        const std::string status = in.status.value_or(stored->status);
        // Checked only when the result is active. A move into an inactive company, or under an
        // inactive parent, is refused unless the department is also being deactivated.
        if (status == "active") {
          if (company->status != "active")
            return core::Status::refuse(409, "所属公司已停用，不能启用或迁入该部门");
          if (parent && parent->status != "active")
            return core::Status::refuse(409, "上级部门已停用，不能启用或迁入该部门");
        }
        // Deactivation needs no active sub-department and no active employee with this primary
        // department. Inactive ones may stay.
        if (isDeactivation(stored->status, status) &&
            sumOfCounts(
                db,
                {"SELECT COUNT(*) FROM departments WHERE parent_department_id = ? AND status = 'active'",
                 "SELECT COUNT(*) FROM people WHERE primary_department_id = ? AND employment_status = "
                 "'active'"},
                id) > 0) {
          return core::Status::refuse(
              409, "停用部门前，请先处理下级部门，并将部门内员工全部离职或迁移，不能保留在职员工");
        }

        // Taken before the UPDATE, so the detail compares the old row with the new one.
        const FieldTexts before = departmentFields(db, *stored);
        auto update = db.prepare(
            "UPDATE departments SET organization_id = ?, parent_department_id = ?, name = ?, code = ?, "
            "status = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, organizationId).bindOptional(2, in.parentDepartmentId).bind(3, in.name);
        update.bindOptional(4, std::optional<std::string>(code)).bind(5, status).bind(6, id);
        if (!update.run()) return failed(update.error());

        // Assets assigned to the department without a holder follow its company, name and activation.
        const std::int64_t assets =
            followDepartment(db, {id, organizationId, company->name,
                                  status == "active" ? std::optional<std::string>(in.name) : std::nullopt});
        // The target company's batches are always brought in line.
        int batches = syncBatches(db, organizationId);
        // After a move, the former company's batches are brought in line as well, and both counts
        // are added for the detail.
        if (moved) batches += syncBatches(db, stored->organizationId);

        // If the row cannot be read back, the detail holds only the sync lines, no event is sent
        // and the reply body is "null".
        updated = findDepartment(db, id);
        if (updated) describeChange(detail, before, departmentFields(db, *updated));
        describeSync(detail, in.source, "直属部门", assets, batches);
        return {};
      });
  if (!written.ok()) return written;

  logOperation("department", id, updateActionLabel(Entity::Department, in.source), detail.text(), in.source);
  if (updated) emitEvent("update", itemPath(id), *updated);
  return core::Outcome::ok(updated ? departmentJson(*updated) : "null");
}

Outcome deleteDepartment(std::int64_t id) {
  std::optional<DepartmentRecord> removed;
  const core::Status written = core::checkedWrite(
      "删除部门失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        // Assigned before the 404 check. After a successful delete it still holds the deleted row
        // for the telemetry event.
        removed = findDepartment(db, id);
        if (!removed) {
          return core::Status::refuse(404, "部门不存在");
        }
        // Sub-departments and people are added to referencesElsewhere. Any nonzero total refuses,
        // so departments are removed from the leaves upward.
        const std::int64_t references =
            sumOfCounts(db,
                        {
                            "SELECT COUNT(*) FROM departments WHERE parent_department_id = ?",
                            "SELECT COUNT(*) FROM people WHERE primary_department_id = ?",
                        },
                        id) +
            referencesElsewhere(db, Entity::Department, id);
        if (references > 0) {
          return core::Status::refuse(
              409, "当前部门下仍有子部门、员工或历史业务数据，请先从最底层节点开始清理后再删除部门");
        }
        auto remove = db.prepare("DELETE FROM departments WHERE id = ?");
        remove.bind(1, id);
        if (!remove.run()) return failed(remove.error());
        return {};
      });
  if (!written.ok()) return written;

  audit::ChangeDetail detail;
  detail.addLine("联动约束：删除前已校验直属资产占用与采集范围引用");
  // Deletes are always logged with the manual source.
  logOperation("department", id, deleteActionLabel(Entity::Department), detail.text(),
               OperationSource::Manual);
  emitEvent("delete", itemPath(id), *removed);
  return core::Outcome::ok(R"({"deleted":1})");
}

Outcome departmentLogs(std::int64_t id) {
  storage::DbGuard guard;
  // DbGuard holds the lock for both the existence check and the log read.
  if (!findDepartment(guard.db(), id)) return core::Status::refuse(404, "部门不存在");
  return core::Outcome::ok(audit::organizationLogJson(guard.db(), "department", id));
}

}  // namespace directory
