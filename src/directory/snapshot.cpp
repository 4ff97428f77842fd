/*
 * Builds the directory snapshot JSON from the record readers and nests departments into a tree.
 * directorySnapshotJson keeps only active companies, departments and people and writes each
 * through the shared writers. It passes the filtered department list to writeDepartmentTree, so
 * the tree holds only active departments. The newest updatedAt seen across all three lists feeds
 * both the version text and the updatedAt field. The caller must hold the database guard that
 * supplies db.
 */
#include "directory/snapshot.h"

#include <map>
#include <set>

#include "directory/companies.h"
#include "directory/departments.h"
#include "directory/people.h"

namespace directory {

void writeDepartmentTree(core::JsonWriter& w, const std::vector<DepartmentRecord>& listed) {
  std::set<std::int64_t> ids;
  for (const auto& d : listed) ids.insert(d.id);
  std::map<std::int64_t, std::vector<std::size_t>> children;
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& parent = listed[i].parentDepartmentId;
    if (!parent) {
      roots.push_back(i);
    } else if (ids.count(*parent)) {
      children[*parent].push_back(i);
    }
  }

  // Depth first without recursion, so a deep chain cannot exhaust a worker's stack.
  struct Frame {
    const std::vector<std::size_t>* nodes;
    std::size_t next;
  };
  // Leaves point their frame at this empty list, so they still get an empty "children" array that
  // the next pass closes.
  static const std::vector<std::size_t> kNone;
  std::set<std::size_t> written;  // a node reached twice would mean a loop; it is written once
  std::vector<Frame> stack{{&roots, 0}};
  w.beginArray();
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // An exhausted frame closes its array: the children array of the department above, whose
    // object is then closed too, or the top-level array when this was the roots frame.
    if (frame.next == frame.nodes->size()) {
      stack.pop_back();
      w.endArray();
      if (!stack.empty()) w.endObject();
      continue;
    }
    const std::size_t index = (*frame.nodes)[frame.next++];
    if (!written.insert(index).second) continue;
    const DepartmentRecord& d = listed[index];
    w.beginObject();
    w.field("id", d.id);
    w.field("name", d.name);
    w.field("parentDepartmentId", d.parentDepartmentId);
    w.field("organizationId", d.organizationId);
    w.key("children").beginArray();
    const auto it = children.find(d.id);
    // The pushed frame writes this department's children before any later sibling, giving
    // depth-first order with children in list order.
    stack.push_back({it == children.end() ? &kNone : &it->second, 0});
  }
}

std::string directorySnapshotJson(storage::Db& db) {
  std::vector<CompanyRecord> companies;
  for (auto& c : listCompanies(db)) {
    if (c.status == "active") companies.push_back(std::move(c));
  }
  std::vector<DepartmentRecord> departments;
  // The tree below receives only this active list, so an active department under an inactive
  // parent appears in "departments" but not in "departmentTree".
  for (auto& d : listDepartments(db, std::nullopt)) {
    if (d.status == "active") departments.push_back(std::move(d));
  }
  PeopleFilter activePeople;
  activePeople.activeOnly = true;
  const std::vector<PersonRecord> people = listPeople(db, activePeople);

  std::string updatedAt;  // stays empty when nothing is listed
  const auto consider = [&](const std::string& text) {
    // Takes the largest text by plain string comparison.
    if (text > updatedAt) updatedAt = text;
  };
  core::JsonWriter w;
  w.beginObject();
  w.key("companies").beginArray();
  for (const auto& c : companies) {
    writeCompanyJson(w, c);
    consider(c.updatedAt);
  }
  w.endArray();
  w.key("departments").beginArray();
  for (const auto& d : departments) {
    writeDepartmentJson(w, d);
    consider(d.updatedAt);
  }
  w.endArray();
  w.key("departmentTree");
  writeDepartmentTree(w, departments);
  w.key("people").beginArray();
  for (const auto& p : people) {
    writePersonJson(w, p);
    consider(p.updatedAt);
  }
  w.endArray();
  // For example, 2 companies, 5 departments and 40 people give "org-2-5-40-" followed by the
  // newest updatedAt, so a count change or a newer edit changes the version.
  w.field("version", "org-" + std::to_string(companies.size()) + "-" + std::to_string(departments.size()) +
                         "-" + std::to_string(people.size()) + "-" + updatedAt);
  w.field("updatedAt", updatedAt);
  w.endObject();
  return w.take();
}

}  // namespace directory
