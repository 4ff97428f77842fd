// The directory's pure rules: code numbering, the parent walk, operation sources, action labels and the
// department tree of the snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "directory/rules.h"
#include "directory/snapshot.h"

namespace {

using directory::Entity;
using directory::OperationSource;

struct CodeCase {
  const char* name;
  std::string prefix;
  std::size_t width;
  std::vector<std::string> candidates;
  std::set<std::string> taken;
  std::string expected;
};

// Each case gives the existing codes as candidates, and the taken set as values already in use
// elsewhere. A suffix after the prefix counts only when it is all digits and either exactly width
// long or longer without a leading zero, so "A7", "7" and "0099" are skipped. The next number is
// one above the highest counted suffix, and gaps are not filled. For example, prefix 01 with 0101
// and 0107 gives suffix 7, so the result is 0108.
TEST(DirectoryCodes, NextSequenceCode) {
  const CodeCase cases[] = {
      {"first top-level company", "", 2, {}, {}, "01"},
      {"after 01, 02 and a code that does not fit", "", 2, {"01", "02", "A7"}, {}, "03"},
      {"a long remainder with a leading zero is ignored", "", 2, {"01", "0099"}, {}, "02"},
      {"a shorter remainder is ignored", "", 2, {"7"}, {}, "01"},
      {"first department of company 01", "01", 2, {}, {}, "0101"},
      {"first child of department 0101", "0101", 2, {}, {}, "010101"},
      {"first child company of 02", "02", 2, {}, {}, "0201"},
      {"codes of another prefix do not count", "02", 2, {"0105", "0399"}, {}, "0201"},
      {"gaps are not filled", "01", 2, {"0101", "0107"}, {}, "0108"},
      {"99 is followed by 100", "", 2, {"98", "99"}, {}, "100"},
      {"past the width numbering keeps counting", "", 2, {"99", "100"}, {}, "101"},
      {"past the width under a prefix", "01", 2, {"0199", "01100", "01105"}, {}, "01106"},
      {"a taken value is skipped", "", 2, {"01"}, {"02", "03"}, "04"},
      {"a taken value past the width is skipped", "", 2, {"99"}, {"100"}, "101"},
      {"no integer overflow on very long numbers",
       "",
       2,
       {"99999999999999999999"},
       {},
       "100000000000000000000"},
      {"first employee number", "", 3, {}, {}, "001"},
      {"employee numbers ignore texts that do not fit", "", 3, {"001", "002", "A100"}, {}, "003"},
      {"999 is followed by 1000", "", 3, {"999"}, {}, "1000"},
      {"employee numbers past the width keep counting", "", 3, {"001", "1000"}, {}, "1001"},
      {"a four-digit number with a leading zero is ignored", "", 3, {"0999"}, {}, "001"},
      {"a taken employee number is skipped", "", 3, {"001"}, {"002"}, "003"},
  };
  // The set is wrapped in the predicate form that nextSequenceCode takes, so each case can list
  // its in-use values directly.
  for (const auto& c : cases) {
    const auto taken = [&](const std::string& value) { return c.taken.count(value) > 0; };
    // The twenty-nines case expects the carry to run through every digit, giving a value above
    // what a 64-bit unsigned integer holds. Under width 3, "0999" has four digits and a leading
    // zero, so it is ignored and numbering starts at 001.
    EXPECT_EQ(directory::nextSequenceCode(c.prefix, c.width, c.candidates, taken), c.expected) << c.name;
  }
}

// Starting after the highest candidate 01, the function asks the predicate about 02, 03, 04 and 05
// in turn. The predicate reports every value but 05 as taken, so exactly four questions are
// expected and 05 is returned.
TEST(DirectoryCodes, TakenCheckSeesEveryValueTried) {
  std::vector<std::string> asked;
  const auto code = directory::nextSequenceCode("", 2, {"01"}, [&](const std::string& value) {
    asked.push_back(value);
    return value != "05";
  });
  EXPECT_EQ(code, "05");
  EXPECT_EQ(asked, (std::vector<std::string>{"02", "03", "04", "05"}));
}

// The walk starts at the proposed parent and climbs the parent map. Refusal means the climb
// reached the edited row. For example, edited 1 under 3 goes 3 to 2 to 1 and is refused. The climb
// must also stop on loops (4 and 5), on self-parents (7) and on ids missing from the map (99).
TEST(DirectoryHierarchy, SelfOrDescendant) {
  // 1 <- 2 <- 3 (3 is the grandchild of 1); 4 and 5 are each other's parent (bad data); 6 names an unknown
  // parent; 7 is its own parent.
  const std::map<std::int64_t, std::optional<std::int64_t>> parents = {
      {1, std::nullopt}, {2, 1}, {3, 2}, {4, 5}, {5, 4}, {6, 99}, {7, 7},
  };
  // Refused is true when putting edited under proposedParent would make edited its own ancestor.
  struct Case {
    std::int64_t edited;
    std::int64_t proposedParent;
    bool refused;
  };
  const Case cases[] = {
      {1, 1, true},    // itself
      {1, 2, true},    // its child
      {1, 3, true},    // its grandchild
      {3, 1, false},   // moving down the chain's top is fine
      {2, 1, false},   // the current parent again
      {1, 4, false},   // the walk through a loop that does not contain 1 ends
      {4, 5, true},    // the loop contains the edited row
      {1, 6, false},   // an unknown parent ends the walk
      {1, 99, false},  // an unknown proposed parent
      {1, 7, false},   // a row that is its own parent ends the walk
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory::isSelfOrDescendant(c.edited, c.proposedParent, parents), c.refused)
        << c.edited << " under " << c.proposedParent;
  }
}

// Surrounding spaces are trimmed and the match is case-sensitive. Any other text, including an
// empty one, falls back to Manual.
TEST(DirectoryLabels, OperationSource) {
  struct Case {
    const char* text;
    OperationSource expected;
  };
  const Case cases[] = {
      {"import", OperationSource::Import}, {" batch ", OperationSource::Batch},
      {"manual", OperationSource::Manual}, {"", OperationSource::Manual},
      {"Import", OperationSource::Manual}, {"batches", OperationSource::Manual},
  };
  for (const auto& c : cases) EXPECT_EQ(directory::normalizeOperationSource(c.text), c.expected) << c.text;
}

// Create labels carry a source word for all three sources, while the manual update label has none.
// Delete labels depend only on the entity.
TEST(DirectoryLabels, ActionLabels) {
  struct Case {
    Entity entity;
    OperationSource source;
    const char* create;
    const char* update;
  };
  const Case cases[] = {
      {Entity::Company, OperationSource::Manual, "手动新增公司", "编辑公司"},
      {Entity::Company, OperationSource::Import, "导入新增公司", "导入更新公司"},
      {Entity::Company, OperationSource::Batch, "批量新增公司", "批量编辑公司"},
      {Entity::Department, OperationSource::Manual, "手动新增部门", "编辑部门"},
      {Entity::Department, OperationSource::Import, "导入新增部门", "导入更新部门"},
      {Entity::Department, OperationSource::Batch, "批量新增部门", "批量编辑部门"},
      {Entity::Person, OperationSource::Manual, "手动新增员工", "编辑员工"},
      {Entity::Person, OperationSource::Import, "导入新增员工", "导入更新员工"},
      {Entity::Person, OperationSource::Batch, "批量新增员工", "批量编辑员工"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory::createActionLabel(c.entity, c.source), c.create);
    EXPECT_EQ(directory::updateActionLabel(c.entity, c.source), c.update);
  }
  EXPECT_EQ(directory::deleteActionLabel(Entity::Company), "删除公司");
  EXPECT_EQ(directory::deleteActionLabel(Entity::Department), "删除部门");
  EXPECT_EQ(directory::deleteActionLabel(Entity::Person), "删除员工");
}

// The baseline is company 1, department 10, active. For a manual edit, a status change alone or a
// placement change alone each picks its own label, and both together fall back to the plain edit
// label. Import and batch keep their source label whatever changed.
TEST(DirectoryLabels, PersonUpdateLabels) {
  const directory::PersonPlacement employed{1, 10, "active"};
  struct Case {
    const char* name;
    OperationSource source;
    directory::PersonPlacement after;
    const char* expected;
  };
  const Case cases[] = {
      {"leaves", OperationSource::Manual, {1, 10, "inactive"}, "员工离职"},
      {"nothing that decides changed", OperationSource::Manual, {1, 10, "active"}, "编辑员工"},
      {"moves department", OperationSource::Manual, {1, 11, "active"}, "调整员工归属"},
      {"moves company", OperationSource::Manual, {2, 10, "active"}, "调整员工归属"},
      {"loses the department", OperationSource::Manual, {1, std::nullopt, "active"}, "调整员工归属"},
      {"moves and leaves at once", OperationSource::Manual, {1, 11, "inactive"}, "编辑员工"},
      {"import keeps its label", OperationSource::Import, {1, 10, "inactive"}, "导入更新员工"},
      {"batch keeps its label", OperationSource::Batch, {1, 11, "active"}, "批量编辑员工"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory::personUpdateActionLabel(c.source, employed, c.after), c.expected) << c.name;
  }
  // The reverse direction, inactive back to active with the same placement, gets yet another
  // label.
  EXPECT_EQ(directory::personUpdateActionLabel(OperationSource::Manual, {1, 10, "inactive"}, employed),
            "员工复职");
}

// The cases expect true only when the stored status is not "inactive" and the next one is a
// different, non-active status. So disabled to inactive counts, but inactive to disabled does not.
TEST(DirectoryRules, Deactivation) {
  struct Case {
    const char* stored;
    const char* next;
    bool expected;
  };
  const Case cases[] = {
      {"active", "inactive", true},  {"active", "active", false},     {"inactive", "inactive", false},
      {"inactive", "active", false}, {"active", "disabled", true},    {"disabled", "inactive", true},
      {"disabled", "active", false}, {"inactive", "disabled", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(directory::isDeactivation(c.stored, c.next), c.expected) << c.stored << " -> " << c.next;
  }
}

// Builds an active department in organization 1 named "D" plus the id, so the exact-text check in
// NodeShape is predictable.
directory::DepartmentRecord department(std::int64_t id, std::optional<std::int64_t> parent) {
  directory::DepartmentRecord d;
  d.id = id;
  d.organizationId = 1;
  d.parentDepartmentId = parent;
  d.name = "D" + std::to_string(id);
  d.status = "active";
  return d;
}

// The tree as "id(children...)" text.
std::string shape(const nlohmann::json& nodes) {
  // Sibling ids are joined by commas, and children are wrapped in parentheses only when present.
  // For example, 1 with children 3 (which has child 4) and 2 renders as "1(3(4),2)".
  std::string out;
  for (const auto& node : nodes) {
    if (!out.empty()) out += ",";
    out += std::to_string(node["id"].get<int>());
    if (!node["children"].empty()) out += "(" + shape(node["children"]) + ")";
  }
  return out;
}

// A department reaches the tree only through a chain of parents that ends at a listed top-level
// department. An unlisted parent, a loop or a self-parent drops the department together with
// everything under it.
TEST(SnapshotTree, NestsListedDepartmentsByParent) {
  struct Case {
    const char* name;
    std::vector<directory::DepartmentRecord> listed;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing listed", {}, ""},
      {"children keep list order",
       {department(1, {}), department(3, 1), department(2, 1), department(4, 3)},
       "1(3(4),2)"},
      {"a child listed before its parent", {department(5, 6), department(6, {})}, "6(5)"},
      {"a department under a parent that is not listed is left out with its subtree",
       {department(1, {}), department(2, 9), department(3, 2)},
       "1"},
      {"a loop in the data never reaches the tree",
       {department(1, {}), department(2, 3), department(3, 2)},
       "1"},
      {"a department that is its own parent is left out", {department(1, {}), department(2, 2)}, "1"},
  };
  for (const auto& c : cases) {
    core::JsonWriter w;
    directory::writeDepartmentTree(w, c.listed);
    // With exceptions off, bad output parses to a discarded value that fails is_array. The raw
    // text is then shown instead of the test throwing.
    const auto tree = nlohmann::json::parse(w.str(), nullptr, false);
    ASSERT_TRUE(tree.is_array()) << c.name << ": " << w.str();
    EXPECT_EQ(shape(tree), c.expected) << c.name;
  }
}

// Fixes the member order id, name, parentDepartmentId (null at the top), organizationId, children.
// It also fixes that a leaf still carries an empty children array.
TEST(SnapshotTree, NodeShape) {
  core::JsonWriter w;
  directory::writeDepartmentTree(w, {department(1, {}), department(2, 1)});
  EXPECT_EQ(w.str(), R"([{"id":1,"name":"D1","parentDepartmentId":null,"organizationId":1,"children":[)"
                     R"({"id":2,"name":"D2","parentDepartmentId":1,"organizationId":1,"children":[]}]}])");
}

// A chain 10000 deep: each department is the only child of the previous one, so the output nests
// 10000 levels.
TEST(SnapshotTree, DeepChainDoesNotRecurse) {
  std::vector<directory::DepartmentRecord> chain;
  chain.push_back(department(1, {}));
  for (std::int64_t id = 2; id <= 10000; ++id) chain.push_back(department(id, id - 1));
  core::JsonWriter w;
  directory::writeDepartmentTree(w, chain);
  // Every node opens one object and one children array, and closes both.
  EXPECT_EQ(std::count(w.str().begin(), w.str().end(), '{'), 10000);
  // There is one closing bracket for each of the 10000 children arrays, plus one for the outer
  // array, giving 10001.
  EXPECT_EQ(std::count(w.str().begin(), w.str().end(), ']'), 10001);
  EXPECT_EQ(w.str().substr(0, 8), R"([{"id":1)");
  EXPECT_EQ(w.str().substr(w.str().size() - 8), "}]}]}]}]");
  // Only the deepest node has no children.
  const std::string leaf = R"("children":[]})";
  // Equal first and last positions mean the empty-children marker appears at most once. The next
  // check shows it belongs to department 10000.
  EXPECT_EQ(w.str().find(leaf), w.str().rfind(leaf));
  EXPECT_NE(
      w.str().find(R"({"id":10000,"name":"D10000","parentDepartmentId":9999,"organizationId":1,)" + leaf),
      std::string::npos);
}

}  // namespace
