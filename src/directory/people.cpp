/*
 * Checks, writes and deletes employee rows, and produces their JSON, log text and telemetry. Each
 * write runs as a callback inside core::checkedWrite, which does the checks and SQL on the locked
 * database and captures the resulting record in a local. The organisation log and telemetry event
 * are written after checkedWrite returns, and only when it reported success. personFields turns a
 * record into labelled texts that describeChange compares before and after a change. duplicate and
 * duplicates build the conflict message that names the person already holding a value.
 */
#include "directory/people.h"

#include <nlohmann/json.hpp>

#include "audit/telemetry.h"
#include "core/checked_write.h"
#include "directory/codes.h"
#include "directory/hooks.h"

namespace directory {
namespace {

// The telemetry route for creates, and the base of the per-person route for updates and deletes.
constexpr const char* kCollectionPath = "/api/org/people";

// For example, id 42 gives "/api/org/people/42".
std::string itemPath(std::int64_t id) {
  return std::string(kCollectionPath) + "/" + std::to_string(id);
}

// The gender the front end keeps in the metadata object, or "".
std::string genderOf(const std::string& metadata) {
  // The third argument turns exceptions off, so malformed metadata gives a discarded value instead
  // of throwing; any non-object, including that, yields "".
  const auto doc = nlohmann::json::parse(metadata, nullptr, false);
  if (!doc.is_object()) return "";
  const auto it = doc.find("gender");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The labelled texts that describeChange compares. Company and manager are shown by name through
// nameOf rather than by id, the department by its joined name, and gender is read out of the
// metadata.
FieldTexts personFields(storage::Db& db, const PersonRecord& p) {
  return {
      {"所属公司", nameOf(db, "organizations", p.organizationId)},
      {"所属部门", p.primaryDepartmentName.value_or("")},
      {"工号", p.employeeNo},
      {"员工姓名", p.name},
      {"性别", genderOf(p.metadata)},
      {"邮箱", p.email.value_or("")},
      {"手机号", p.mobile.value_or("")},
      {"在职状态", personStatusText(p.employmentStatus)},
      {"直属经理", nameOf(db, "people", p.managerPersonId)},
      {"扩展信息", p.metadata},
  };
}

// The SQL must put the id first and the organization second, because that is the bind order. The
// result is true only when the count in the first column is positive.
bool existsIn(storage::Db& db, const char* sql, std::int64_t id, std::int64_t organizationId) {
  auto q = db.prepare(sql);
  q.bind(1, id).bind(2, organizationId);
  return q.next() && q.int64(0) > 0;
}

// The refusal when another person already has this name, e-mail or mobile number, in any company.
std::optional<std::string> duplicate(storage::Db& db, const char* column, const char* label,
                                     const std::string& value, std::optional<std::int64_t> self) {
  // Finds the lowest-id person whose column equals the value; on update, self excludes the person
  // being edited. The column name is placed in the SQL text, while the value is bound.
  std::string sql =
      "SELECT p.id, p.organization_id, p.employee_no, p.name, p.email, p.mobile, p.primary_department_id, "
      "d.name "
      "FROM people p LEFT JOIN departments d ON d.id = p.primary_department_id WHERE p.";
  sql += column;
  sql += " = ?";
  if (self) sql += " AND p.id <> ?";
  sql += " ORDER BY p.id ASC LIMIT 1";
  auto q = db.prepare(sql);
  q.bind(1, value);
  if (self) q.bind(2, *self);
  if (!q.next()) return std::nullopt;
  // The message gives the label, the value in quotes, and the other person's name and employee
  // number. It then adds the department and company when they are known, and closes the bracket.
  std::string message = std::string(label) + "“" + value + "”已与员工「" + q.text(3) + "（工号 " + q.text(2);
  // The department part needs both a primary department id and a non-empty joined name; a
  // department row that is gone leaves the name null through the LEFT JOIN.
  if (!q.isNull(6) && !q.text(7).empty()) message += "，部门 " + q.text(7);
  const std::int64_t organizationId = q.int64(1);
  // The company name comes from a separate query. If that row is missing the part is skipped, and
  // the message still closes properly.
  auto company = db.prepare("SELECT name FROM organizations WHERE id = ?");
  company.bind(1, organizationId);
  if (company.next()) message += "，公司 " + company.text(0);
  return message + "）」冲突";
}

// Checks name, then e-mail, then mobile, and stops at the first clash, so only one conflict is
// reported at a time. An absent e-mail or mobile is not checked at all.
std::optional<std::string> duplicates(storage::Db& db, const std::string& name,
                                      const std::optional<std::string>& email,
                                      const std::optional<std::string>& mobile,
                                      std::optional<std::int64_t> self) {
  if (auto message = duplicate(db, "name", "姓名", name, self)) return message;
  if (email) {
    if (auto message = duplicate(db, "email", "邮箱", *email, self)) return message;
  }
  if (mobile) {
    if (auto message = duplicate(db, "mobile", "手机号", *mobile, self)) return message;
  }
  return std::nullopt;
}

// beginTelemetryEvent opens the object that endObject closes. The fields describe the person as
// last read, so a delete reports the row as it was before removal.
void emitEvent(const char* action, const std::string& route, const PersonRecord& p) {
  core::JsonWriter w;
  beginTelemetryEvent(w, "person", action, route);
  w.field("organizationId", p.organizationId);
  w.field("personId", p.id);
  w.field("personName", p.name);
  w.field("employeeNo", p.employeeNo);
  w.field("employmentStatus", p.employmentStatus);
  w.field("primaryDepartmentId", p.primaryDepartmentId);
  w.field("primaryDepartmentName", p.primaryDepartmentName);
  w.field("email", p.email);
  w.field("mobile", p.mobile);
  w.endObject();
  audit::EmitTelemetryEvent(w.take());
}

std::string personJson(const PersonRecord& p) {
  core::JsonWriter w;
  writePersonJson(w, p);
  return w.take();
}

}  // namespace

// primaryDepartmentName comes from the department join in the read query, not from a column of the
// people row.
void writePersonJson(core::JsonWriter& w, const PersonRecord& p) {
  w.beginObject();
  w.field("id", p.id);
  w.field("organizationId", p.organizationId);
  w.field("employeeNo", p.employeeNo);
  w.field("name", p.name);
  w.field("email", p.email);
  w.field("mobile", p.mobile);
  w.field("employmentStatus", p.employmentStatus);
  w.field("managerPersonId", p.managerPersonId);
  w.field("primaryDepartmentId", p.primaryDepartmentId);
  w.field("primaryDepartmentName", p.primaryDepartmentName);
  w.key("metadata").rawOrString(p.metadata);
  w.field("createdAt", p.createdAt);
  w.field("updatedAt", p.updatedAt);
  w.endObject();
}

// Empty paging means no limit and offset 0, so pagePeople takes the total from the row count and
// skips the COUNT query; the total is then discarded.
std::string personListJson(storage::Db& db, const PeopleFilter& filter) {
  std::int64_t total = 0;
  return personPageJson(db, filter, {}, total);
}

std::string personPageJson(storage::Db& db, const PeopleFilter& filter, const PeoplePaging& paging,
                           std::int64_t& total) {
  // total is set before serialising, from the count of all matches rather than the rows on this
  // page.
  const PeoplePage page = pagePeople(db, filter, paging);
  total = page.total;
  core::JsonWriter w;
  w.beginArray();
  for (const auto& p : page.rows) writePersonJson(w, p);
  w.endArray();
  return w.take();
}

// Checks run in a fixed order, which decides the refusal the caller sees when several apply.
// Missing or mismatched inputs give 400, then code and duplicate clashes give 409, and an inactive
// company or department gives 409 last. For example, a duplicate name in an inactive company is
// reported as the duplicate.
core::Result<PersonRecord> insertPerson(storage::Db& db, const PersonInput& in, audit::ChangeDetail& detail) {
  const core::WriteFailure failed{"创建员工失败"};
  if (!in.organizationId) return core::Status::refuse(400, "organizationId 必填");
  if (in.name.empty()) return core::Status::refuse(400, "员工姓名必填");
  const auto company = findCompany(db, *in.organizationId);
  if (!company) return core::Status::refuse(400, "公司不存在");
  if (!in.primaryDepartmentId) return core::Status::refuse(400, "所属部门必填");
  const auto department = findDepartment(db, *in.primaryDepartmentId);
  // A department of another company is refused with the same message as a missing one.
  if (!department || department->organizationId != company->id) {
    return core::Status::refuse(400, "主部门不存在或不属于当前公司");
  }
  if (in.managerPersonId && !existsIn(db, "SELECT COUNT(*) FROM people WHERE id = ? AND organization_id = ?",
                                      *in.managerPersonId, company->id)) {
    return core::Status::refuse(400, "直属经理不存在或不属于当前公司");
  }
  // A generated number still goes through codeConflict below, so a clashing generated number is
  // refused like a given one.
  const std::string employeeNo = in.employeeNo ? *in.employeeNo : generateEmployeeNo(db, company->id);
  // An absent status defaults to active, and any other status is refused on creation.
  const std::string status = in.employmentStatus.value_or("active");
  if (status != "active")
    return core::Status::refuse(400, "新增员工必须为在职状态，离职只能在创建后通过编辑操作执行");
  if (auto message = codeConflict(db, employeeNo, Entity::Person, std::nullopt))
    return core::Status::refuse(409, *message);
  if (auto message = duplicates(db, in.name, in.email, in.mobile, std::nullopt))
    return core::Status::refuse(409, *message);
  if (company->status != "active")
    return core::Status::refuse(409, "所属公司已停用，不能在停用公司下新增在职员工");
  if (department->status != "active")
    return core::Status::refuse(409, "所属部门已停用，不能在停用部门下新增在职员工");

  auto insert = db.prepare(
      "INSERT INTO people (organization_id, employee_no, name, email, mobile, employment_status, "
      "manager_person_id, primary_department_id, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, company->id).bind(2, employeeNo).bind(3, in.name);
  insert.bindOptional(4, in.email).bindOptional(5, in.mobile).bind(6, status);
  insert.bindOptional(7, in.managerPersonId).bindOptional(8, in.primaryDepartmentId);
  // Absent metadata is stored as an empty JSON object.
  insert.bind(9, in.metadata.value_or("{}"));
  if (!insert.run()) return failed(insert.error());
  // Re-reads the row so the returned record carries the joined department name and the timestamps
  // set by the database; a missing row fails with an empty message.
  auto created = findPerson(db, db.lastInsertId());
  if (!created) return failed("");
  // The empty before-set makes every field appear as newly set in the change detail.
  describeChange(detail, {}, personFields(db, *created));
  detail.addLine(std::string("新增来源：") + createSourceText(in.source));
  return *created;
}

// created is filled only on the success path of the callback. It is dereferenced only after
// written.ok() has been checked, and logging and telemetry run after checkedWrite has returned.
Outcome createPerson(const PersonInput& in) {
  std::optional<PersonRecord> created;
  audit::ChangeDetail detail;
  const core::Status written =
      core::checkedWrite("创建员工失败", [&](storage::Db& db, const core::WriteFailure&) -> core::Status {
        auto inserted = insertPerson(db, in, detail);
        if (!inserted) return inserted.status();
        created = *inserted;
        return {};
      });
  if (!written.ok()) return written;

  logOperation("person", created->id, createActionLabel(Entity::Person, in.source), detail.text(), in.source);
  emitEvent("create", kCollectionPath, *created);
  return core::Outcome::created(personJson(*created));
}

Outcome updatePerson(std::int64_t id, const PersonInput& in) {
  std::optional<PersonRecord> updated;
  std::string action;
  audit::ChangeDetail detail;
  const core::Status written = core::checkedWrite(
      "更新员工失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        const auto stored = findPerson(db, id);
        if (!stored) return core::Status::refuse(404, "员工不存在");
        // An absent organizationId keeps the stored company, but a primary department is still
        // required on every update.
        const std::int64_t organizationId = in.organizationId.value_or(stored->organizationId);
        if (in.name.empty()) return core::Status::refuse(400, "员工姓名必填");
        const auto company = findCompany(db, organizationId);
        if (!company) return core::Status::refuse(400, "公司不存在");
        if (!in.primaryDepartmentId) return core::Status::refuse(400, "所属部门必填");
        const auto department = findDepartment(db, *in.primaryDepartmentId);
        if (!department || department->organizationId != organizationId) {
          return core::Status::refuse(400, "主部门不存在或不属于当前公司");
        }
        if (in.managerPersonId &&
            !existsIn(db, "SELECT COUNT(*) FROM people WHERE id = ? AND organization_id = ?",
                      *in.managerPersonId, organizationId)) {
          return core::Status::refuse(400, "直属经理不存在或不属于当前公司");
        }
        // Employee number precedence: the given one, else the stored one when non-empty, else a
        // newly generated one for the target company.
        const std::string employeeNo = in.employeeNo                 ? *in.employeeNo
                                       : !stored->employeeNo.empty() ? stored->employeeNo
                                                                     : generateEmployeeNo(db, organizationId);
        // An absent status keeps the stored one, so an update can leave an inactive person
        // inactive.
        const std::string status = in.employmentStatus.value_or(stored->employmentStatus);
        if (auto message = codeConflict(db, employeeNo, Entity::Person, id))
          return core::Status::refuse(409, *message);
        if (auto message = duplicates(db, in.name, in.email, in.mobile, id))
          return core::Status::refuse(409, *message);
        // The company and department activity checks apply only when the resulting status is
        // active. A person who is not active can therefore be moved into an inactive company or
        // department.
        if (status == "active") {
          if (company->status != "active")
            return core::Status::refuse(409, "所属公司已停用，不能启用或迁入在职员工");
          if (department->status != "active")
            return core::Status::refuse(409, "所属部门已停用，不能启用或迁入在职员工");
        }

        // Taken before the UPDATE so that describeChange can compare the old texts with the
        // re-read ones.
        const FieldTexts before = personFields(db, *stored);
        auto update = db.prepare(
            "UPDATE people SET organization_id = ?, employee_no = ?, name = ?, email = ?, mobile = ?, "
            "employment_status = ?, manager_person_id = ?, primary_department_id = ?, metadata = ?, "
            "updated_at = CURRENT_TIMESTAMP WHERE id = ?");
        update.bind(1, organizationId).bind(2, employeeNo).bind(3, in.name);
        update.bindOptional(4, in.email).bindOptional(5, in.mobile).bind(6, status);
        update.bindOptional(7, in.managerPersonId).bindOptional(8, in.primaryDepartmentId);
        // Absent metadata keeps the stored text instead of resetting it to "{}".
        update.bind(9, in.metadata.value_or(stored->metadata)).bind(10, id);
        if (!update.run()) return failed(update.error());

        // The assets the person holds follow the new placement; a person who left stops holding them while
        // they stay with the company and department.
        const std::int64_t assets =
            followPerson(db, {id, organizationId, company->name, department->id, department->name,
                              status == "active" ? std::optional<std::string>(in.name) : std::nullopt});

        updated = findPerson(db, id);
        // If the row cannot be re-read, the write still counts as success. The response is then
        // "null", no telemetry is sent, and the log falls back to the generic update label.
        if (!updated) return {};
        // The label is chosen from the company, department and status before and after. An empty
        // result makes the generic update label apply after the write.
        action = personUpdateActionLabel(
            in.source, {stored->organizationId, stored->primaryDepartmentId, stored->employmentStatus},
            {updated->organizationId, updated->primaryDepartmentId, updated->employmentStatus});
        describeChange(detail, before, personFields(db, *updated));
        describeSync(detail, in.source, "员工", assets, 0);
        return {};
      });
  if (!written.ok()) return written;

  if (action.empty()) action = updateActionLabel(Entity::Person, in.source);
  logOperation("person", id, action, detail.text(), in.source);
  if (updated) emitEvent("update", itemPath(id), *updated);
  return core::Outcome::ok(updated ? personJson(*updated) : "null");
}

// Deletion is refused while any person names this one as manager, or while any connected counter
// reports rows. removed is kept for the telemetry event sent after the lock is released.
Outcome deletePerson(std::int64_t id) {
  std::optional<PersonRecord> removed;
  const core::Status written = core::checkedWrite(
      "删除员工失败", [&](storage::Db& db, const core::WriteFailure& failed) -> core::Status {
        removed = findPerson(db, id);
        if (!removed) {
          return core::Status::refuse(404, "员工不存在");
        }
        const std::int64_t references =
            sumOfCounts(db,
                        {
                            "SELECT COUNT(*) FROM people WHERE manager_person_id = ?",
                        },
                        id) +
            referencesElsewhere(db, Entity::Person, id);
        if (references > 0) {
          return core::Status::refuse(409,
                                      "员工已被下属或历史业务记录引用，不能删除；如需停用，请先执行离职");
        }
        auto remove = db.prepare("DELETE FROM people WHERE id = ?");
        remove.bind(1, id);
        if (!remove.run()) return failed(remove.error());
        return {};
      });
  if (!written.ok()) return written;

  audit::ChangeDetail detail;
  // This fixed line is logged for every successful delete.
  detail.addLine("联动约束：删除前已校验资产占用与采集业务引用");
  logOperation("person", id, deleteActionLabel(Entity::Person), detail.text(), OperationSource::Manual);
  emitEvent("delete", itemPath(id), *removed);
  return core::Outcome::ok(R"({"deleted":1})");
}

// The guard keeps the lock across the existence check and the log read. An unknown id gives 404
// before any log is read.
Outcome personLogs(std::int64_t id) {
  storage::DbGuard guard;
  if (!findPerson(guard.db(), id)) return core::Status::refuse(404, "员工不存在");
  return core::Outcome::ok(audit::organizationLogJson(guard.db(), "person", id));
}

}  // namespace directory
