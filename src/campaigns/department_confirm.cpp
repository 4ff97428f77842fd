/*
 * Serves the public department confirmation flow. A person found through the public name search
 * holds a selection token and records, per employee, whether that employee has a device. Each
 * request first reads the token for the confirmation flow. The workspace is built from the token's
 * company, person and department scope, the active people whose primary department lies in that
 * scope, and their stored confirmations. Single and batch confirmations pass through
 * confirmDepartmentPerson, which takes the lock itself, and then answer with a fresh workspace
 * built under a second lock.
 */
#include "campaigns/department_confirm.h"

#include <map>
#include <set>
#include <vector>

#include "campaigns/batches.h"
#include "core/json.h"
#include "directory/records.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/time.h"

namespace campaigns {
namespace {

constexpr std::string_view kPrefix = "/api/public/department-confirm/";
constexpr const char* kInvalidSelection = "部门确认凭证无效或已过期";
constexpr const char* kNoScope = "当前姓名未绑定可确认的部门范围";

// Counts UTF-8 characters by counting each byte that is not a continuation byte (10xxxxxx). "ab"
// counts 2, and one three-byte Chinese character counts 1, so the 200 and 40 limits below are in
// characters, not bytes.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The departments a selection may confirm: its scope with all descendants, else its primary department.
std::set<std::int64_t> confirmScope(const std::vector<directory::DepartmentRecord>& departments,
                                    const SelectionClaims& claims) {
  std::set<std::int64_t> scope = ExpandDepartmentScopeIds(departments, claims.scopeDepartmentIds);
  // The fallback applies only when the expansion is empty. The primary department is accepted only
  // if it is among this company's departments, so a removed or foreign department still leaves the
  // scope empty.
  if (scope.empty() && claims.primaryDepartmentId) {
    for (const auto& d : departments) {
      if (d.id == *claims.primaryDepartmentId) scope.insert(d.id);
    }
  }
  return scope;
}

// One agent_confirmations row as readConfirmation reads it. deviceState is "" when the stored
// column is NULL.
struct Confirmation {
  std::int64_t id = 0;
  std::optional<std::int64_t> organizationId;
  std::optional<std::int64_t> departmentId;
  std::int64_t personId = 0;
  std::optional<std::string> employeeNo;
  std::optional<std::string> personName;
  std::string deviceState;
  std::optional<std::string> operatorName;
  std::optional<std::string> note;
  std::string createdAt;
};

// The column order here is the index order readConfirmation uses, so both must change together.
// Callers append their own WHERE clause after the trailing space.
constexpr const char* kConfirmationColumns =
    "SELECT id, organization_id, department_id, person_id, employee_no, person_name, COALESCE(device_state, "
    "''), "
    "operator_name, note, created_at FROM agent_confirmations ";

Confirmation readConfirmation(const storage::Statement& q) {
  Confirmation c;
  c.id = q.int64(0);
  c.organizationId = q.optionalInt64(1);
  c.departmentId = q.optionalInt64(2);
  c.personId = q.int64(3);
  c.employeeNo = q.optionalText(4);
  c.personName = q.optionalText(5);
  c.deviceState = q.text(6);
  c.operatorName = q.optionalText(7);
  c.note = q.optionalText(8);
  c.createdAt = q.text(9);
  return c;
}

}  // namespace

// Maps a stored state to its display label. "shared-device" shares the no-device label, and any
// other or empty state gets "" rather than an error.
std::string deviceStateLabel(std::string_view state) {
  if (state == "has-device") return "有设备";
  if (state == "no-device" || state == "shared-device") return "无设备";
  return "";
}

namespace {

// The active people whose primary department is in scope, in directory order.
std::vector<directory::PersonRecord> peopleInScope(storage::Db& db, std::int64_t companyId,
                                                   const std::set<std::int64_t>& scope) {
  std::vector<directory::PersonRecord> people;
  // People without a primary department are left out, and so are people whose primary department
  // lies outside the scope, even within the company.
  for (auto& person : directory::listPeople(db, {companyId, std::nullopt, false})) {
    if (person.employmentStatus != "active" || !person.primaryDepartmentId ||
        !scope.count(*person.primaryDepartmentId)) {
      continue;
    }
    people.push_back(std::move(person));
  }
  return people;
}

struct ConfirmationHistory {
  // Only the people passed in can appear, since both queries filter by their ids.
  std::map<std::int64_t, Confirmation> latest;  // by person
  std::vector<Confirmation> recent;             // newest first, at most 12
};

ConfirmationHistory confirmationsOf(storage::Db& db, const std::vector<directory::PersonRecord>& people) {
  std::vector<std::int64_t> personIds;
  personIds.reserve(people.size());
  for (const auto& person : people) personIds.push_back(person.id);
  // A JSON array of the ids, read back by json_each in the queries below.
  const std::string ids = renderDepartmentIdList(personIds);

  ConfirmationHistory history;
  // A person's latest confirmation is the row with the highest id, not the latest created_at, so a
  // later insert always wins for the same person.
  auto latest = db.prepare(std::string(kConfirmationColumns) +
                           "WHERE id IN (SELECT MAX(id) FROM agent_confirmations WHERE person_id IN "
                           "(SELECT value FROM json_each(?)) GROUP BY person_id)");
  latest.bind(1, ids);
  while (latest.next()) {
    Confirmation c = readConfirmation(latest);
    history.latest[c.personId] = std::move(c);
  }
  // Takes the 12 newest rows across everyone in scope together, so one person confirmed many times
  // can fill the whole list.
  auto recent = db.prepare(std::string(kConfirmationColumns) +
                           "WHERE person_id IN (SELECT value FROM json_each(?)) ORDER BY id DESC LIMIT 12");
  recent.bind(1, ids);
  while (recent.next()) history.recent.push_back(readConfirmation(recent));
  return history;
}

// Names as the directory has them now; a confirmation may name another company or a removed department.
class DirectoryNames {
 public:
  // Preloads the current company and its departments; any other id is looked up on first use
  // through db_, which must stay valid and locked while the object is used.
  DirectoryNames(storage::Db& db, const directory::CompanyRecord& company,
                 const std::vector<directory::DepartmentRecord>& departments)
      : db_(db) {
    companies_[company.id] = company.name;
    for (const auto& d : departments) departments_[d.id] = d.name;
  }

  std::optional<std::string> company(std::optional<std::int64_t> id) {
    return lookup(companies_, id, [this](std::int64_t key) {
      const auto other = directory::findCompany(db_, key);
      return other ? std::optional(other->name) : std::nullopt;
    });
  }
  std::optional<std::string> department(std::optional<std::int64_t> id) {
    return lookup(departments_, id, [this](std::int64_t key) {
      const auto other = directory::findDepartment(db_, key);
      return other ? std::optional(other->name) : std::nullopt;
    });
  }

 private:
  using Names = std::map<std::int64_t, std::optional<std::string>>;
  template <class Find>
  static std::optional<std::string> lookup(Names& names, std::optional<std::int64_t> id, const Find& find) {
    // A confirmation without a company or department id yields null with no lookup.
    if (!id) return std::nullopt;
    auto it = names.find(*id);
    // A miss is cached as nullopt too, so an id the directory no longer has is queried once per
    // reply, not once per row.
    if (it == names.end()) it = names.emplace(*id, find(*id)).first;
    return it->second;
  }

  storage::Db& db_;
  Names companies_;
  Names departments_;
};

void writeSummary(core::JsonWriter& w, std::int64_t total,
                  const std::map<std::int64_t, Confirmation>& latest) {
  std::int64_t hasDevice = 0;
  std::int64_t noDevice = 0;
  // Only each person's latest confirmation counts. A state outside the three known ones counts as
  // neither, so that person stays pending. Example: 10 people with 3 has-device and 2 no-device
  // latest rows give confirmed 5 and pending 5.
  for (const auto& [personId, c] : latest) {
    if (c.deviceState == "has-device") ++hasDevice;
    if (c.deviceState == "no-device" || c.deviceState == "shared-device") ++noDevice;
  }
  w.key("summary").beginObject();
  w.field("totalCount", total);
  w.field("confirmedCount", hasDevice + noDevice);
  w.field("pendingCount", total - hasDevice - noDevice);
  w.field("hasDeviceCount", hasDevice);
  w.field("noDeviceCount", noDevice);
  w.endObject();
}

void writePeople(core::JsonWriter& w, const std::vector<directory::PersonRecord>& people,
                 const std::vector<directory::DepartmentRecord>& departments,
                 const std::map<std::int64_t, Confirmation>& latest) {
  w.key("people").beginArray();
  for (const auto& person : people) {
    w.beginObject();
    w.field("personId", person.id);
    w.field("employeeNo", person.employeeNo);
    w.field("personName", person.name);
    w.field("departmentPath", departmentPath(departments, person.primaryDepartmentId));
    const auto it = latest.find(person.id);
    // A person never confirmed still gets every confirmation key, set to null, so each entry has
    // the same shape.
    if (it == latest.end()) {
      for (const char* key : {"deviceState", "deviceStateLabel", "operatorName", "note", "confirmedAt"}) {
        w.key(key).null();
      }
    } else {
      const Confirmation& c = it->second;
      w.field("deviceState", c.deviceState);
      w.field("deviceStateLabel", deviceStateLabel(c.deviceState));
      w.field("operatorName", c.operatorName);
      w.field("note", c.note);
      w.field("confirmedAt", c.createdAt);
    }
    w.endObject();
  }
  w.endArray();
}

void writeRecent(core::JsonWriter& w, const std::vector<Confirmation>& recent, DirectoryNames& names) {
  w.key("recentConfirmations").beginArray();
  for (const auto& c : recent) {
    w.beginObject();
    w.field("id", c.id);
    // Names are resolved from the directory at reply time, not copied from the confirmation row;
    // ids outside this company fall back to a lookup.
    w.field("organizationName", names.company(c.organizationId));
    w.field("departmentName", names.department(c.departmentId));
    w.field("personName", c.personName);
    w.field("employeeNo", c.employeeNo);
    w.field("deviceState", c.deviceState);
    w.field("deviceStateLabel", deviceStateLabel(c.deviceState));
    w.field("operatorName", c.operatorName);
    w.field("note", c.note);
    w.field("createdAt", c.createdAt);
    w.endObject();
  }
  w.endArray();
}

}  // namespace

std::optional<std::string> buildDepartmentConfirmWorkspace(storage::Db& db, const SelectionClaims& claims) {
  const auto company = directory::findCompany(db, claims.organizationId);
  const auto matched = directory::findPerson(db, claims.personId);
  // Both the company and the matched person must still be active, so a token issued before either
  // was deactivated yields no workspace.
  if (!company || company->status != "active" || !matched || matched->employmentStatus != "active") {
    return std::nullopt;
  }
  const auto departments = directory::listDepartments(db, company->id);
  const std::set<std::int64_t> scope = confirmScope(departments, claims);
  // An empty scope also ends here, which workspaceReply reports as 404 with kNoScope.
  if (scope.empty()) return std::nullopt;
  const auto people = peopleInScope(db, company->id, scope);
  const ConfirmationHistory history = confirmationsOf(db, people);
  DirectoryNames names(db, *company, departments);

  core::JsonWriter w;
  w.beginObject();
  w.field("organizationId", company->id);
  w.field("organizationName", company->name);
  w.field("matchedPersonName", matched->name);
  w.field("matchedDepartmentPath", departmentPath(departments, matched->primaryDepartmentId));
  w.key("scopeDepartmentPaths").beginArray();
  // The scope is a std::set, so the paths come in ascending department id order, not tree order.
  for (std::int64_t id : scope) w.value(departmentPath(departments, id));
  w.endArray();
  writeSummary(w, static_cast<std::int64_t>(people.size()), history.latest);
  writePeople(w, people, departments, history.latest);
  writeRecent(w, history.recent, names);
  w.endObject();
  return w.take();
}

core::Status confirmDepartmentPerson(const SelectionClaims& claims, std::int64_t personId,
                                     const std::string& deviceState, const std::string& note) {
  // Every refusal here, including the database failure below, uses status 400.
  const auto refuse = [](std::string message) { return core::Status::refuse(400, std::move(message)); };
  // A token of another purpose is refused with the same message as an invalid one.
  if (claims.purpose != kConfirmFlow) return refuse(kInvalidSelection);
  const std::string state = trimmedText(deviceState);
  // Only "has-device" and "no-device" are accepted after trimming; "shared-device", though it has
  // a label, cannot be recorded here.
  if (state != "has-device" && state != "no-device") return refuse("确认结果无效");
  const std::string text = trimmedText(note);
  // The limit applies to the trimmed note, so surrounding spaces do not count.
  if (codePoints(text) > 200) return refuse("备注不能超过 200 个字符");

  // The lock is held until return, so the checks and the insert see one directory state.
  storage::DbGuard guard;
  storage::Db& db = guard.db();
  const auto company = directory::findCompany(db, claims.organizationId);
  const auto confirmer = directory::findPerson(db, claims.personId);
  const auto target = directory::findPerson(db, personId);
  // Confirmer and target must both be active and, as checked next, belong to the token's company.
  // The operator name comes from the directory, not from the request.
  if (!company || company->status != "active" || !confirmer || confirmer->employmentStatus != "active" ||
      !target || target->employmentStatus != "active") {
    return refuse("当前确认对象不存在或已停用");
  }
  if (target->organizationId != company->id) return refuse("员工不在当前确认范围内");
  if (confirmer->organizationId != company->id) return refuse("当前确认人不在当前确认范围内");
  const std::string operatorName = trimmedText(confirmer->name);
  if (operatorName.empty()) return refuse("当前确认人姓名无效");
  if (codePoints(operatorName) > 40) return refuse("确认人不能超过 40 个字符");
  // The scope is recomputed from the current directory, so a department removed after the token
  // was issued takes its people out of range.
  const auto scope = confirmScope(directory::listDepartments(db, company->id), claims);
  if (!target->primaryDepartmentId || !scope.count(*target->primaryDepartmentId))
    return refuse("员工不在当前确认范围内");

  auto insert = db.prepare(
      "INSERT INTO agent_confirmations (organization_id, department_id, person_id, employee_no, person_name, "
      "device_state, operator_name, note, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The target's current primary department, employee number and name are copied into the row, so
  // it keeps them if the directory later changes.
  insert.bind(1, company->id).bindOptional(2, target->primaryDepartmentId).bind(3, target->id);
  insert.bind(4, target->employeeNo).bind(5, target->name).bind(6, state).bind(7, operatorName);
  // The trimmed note is bound as a value even when empty, so an empty note is stored as "" rather
  // than NULL.
  insert.bindOptional(8, std::optional<std::string>(text)).bind(9, platform::utcNowIso());
  if (!insert.run()) return core::Status::databaseFailure(400, insert.error(), "部门确认提交失败");
  return {};
}

namespace {

std::optional<SelectionClaims> selectionOf(const http::JsonBody& body) {
  // The token is trimmed before reading and must belong to kConfirmFlow; nullopt covers both an
  // invalid and an expired token.
  return readSelectionToken(trimmedText(body.text("selectionToken")), kConfirmFlow);
}

http::HttpResponse workspaceReply(const SelectionClaims& claims, bool created) {
  // withDb takes the lock the builder expects its caller to hold. It runs after
  // confirmDepartmentPerson has released its own lock, so the reply includes the row just stored.
  auto json = storage::withDb([&](storage::Db& db) { return buildDepartmentConfirmWorkspace(db, claims); });
  if (!json) return http::failJson(404, kNoScope);
  return created ? http::createdJson(std::move(*json)) : http::okJson(std::move(*json));
}

}  // namespace

http::HttpResponse searchConfirmPerson(const http::RequestContext& ctx) {
  return handlePublicSearch(ctx, "public-department-confirm-search", kConfirmFlow);
}

// Opening the workspace stores nothing and answers 200, while confirm and batch-confirm answer
// with the created variant.
http::HttpResponse postConfirmWorkspace(const http::RequestContext& ctx) {
  const auto claims = selectionOf(http::JsonBody::parse(ctx.request.body));
  if (!claims) return http::failJson(400, kInvalidSelection);
  return workspaceReply(*claims, false);
}

http::HttpResponse postConfirm(const http::RequestContext& ctx) {
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  const auto claims = selectionOf(body);
  if (!claims) return http::failJson(400, kInvalidSelection);
  const auto personId = body.id("personId");
  // An ill-formed personId is refused with the body reader's status, and an empty one is passed on
  // as id 0.
  if (!personId) return http::refuse(personId.status());
  const core::Status confirmed =
      confirmDepartmentPerson(*claims, personId->value_or(0), body.text("deviceState"), body.text("note"));
  if (!confirmed.ok()) return http::refuse(confirmed);
  return workspaceReply(*claims, true);
}

http::HttpResponse postBatchConfirm(const http::RequestContext& ctx) {
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  const auto claims = selectionOf(body);
  if (!claims) return http::failJson(400, kInvalidSelection);
  // Items one by one: those stored stay stored when a later one is refused.
  const auto& doc = body.json();
  const auto items = doc.find("items");
  // A missing, non-array or empty items list stores nothing and still answers with the workspace.
  const bool empty = items == doc.end() || !items->is_array() || items->empty();
  // Every id is checked before the first item is stored.
  std::vector<std::optional<std::int64_t>> personIds;
  if (!empty) {
    for (const auto& item : *items) {
      const auto personId = http::JsonBody::idOf(item, "personId");
      // One ill-formed id refuses the whole request before anything is stored.
      if (!personId) return http::refuse(personId.status());
      personIds.push_back(*personId);
    }
  }
  int stored = 0;
  std::string lastError;
  for (std::size_t i = 0; i < personIds.size(); ++i) {
    const auto& item = (*items)[i];
    const auto deviceState = item.find("deviceState");
    // Items with an empty personId or without a string deviceState are skipped silently and leave
    // no error message.
    if (!personIds[i] || deviceState == item.end() || !deviceState->is_string()) continue;
    const auto note = item.find("note");
    const std::string noteText = note != item.end() && note->is_string() ? note->get<std::string>() : "";
    const core::Status confirmed =
        confirmDepartmentPerson(*claims, *personIds[i], deviceState->get<std::string>(), noteText);
    if (confirmed.ok()) {
      ++stored;
    } else {
      // Only the last refusal's message is kept; earlier refusals go unreported.
      lastError = confirmed.message();
    }
  }
  // Any stored item answers with the workspace and drops the refusals. If items were only skipped
  // and none was refused, the generic failure message is used.
  if (stored > 0 || empty) return workspaceReply(*claims, true);
  return http::failJson(400, lastError.empty() ? "批量部门确认提交失败" : lastError);
}

}  // namespace campaigns
