/*
 * Checks three campaign batch helpers: lenient parsing and compact rendering of stored department
 * id lists, expansion of a department selection down through parent links, and batch codes whose
 * sequence number follows the count of stored batch rows.
 */
#include "campaigns/batches.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.h"

namespace {

// Parsing keeps the first occurrence of each id in its original order and skips items that are not
// integers. A bare number counts as a one-item list, and empty text or null gives an empty list.
// Rendering writes brackets and commas with no spaces.
TEST(BatchDepartmentList, ParsesLenientlyAndRendersCompactly) {
  struct Case {
    const char* stored;
    std::vector<std::int64_t> ids;
    const char* rendered;
  };
  const Case cases[] = {
      {"", {}, "[]"},
      {"null", {}, "[]"},
      {"[]", {}, "[]"},
      {"[3,3,5]", {3, 5}, "[3,5]"},
      {" [ 7, 2 ,7 ] ", {7, 2}, "[7,2]"},
      {"[1,x,2.5,,4]", {1, 4}, "[1,4]"},
      {"9", {9}, "[9]"},
      {"[-2]", {-2}, "[-2]"},
  };
  for (const auto& c : cases) {
    const auto ids = campaigns::ParseDepartmentIdList(c.stored);
    EXPECT_EQ(ids, c.ids) << c.stored;
    EXPECT_EQ(campaigns::renderDepartmentIdList(ids), c.rendered) << c.stored;
  }
}

// The result holds each selected id that exists together with all of its descendants through
// parentDepartmentId. Unknown ids such as 99 are ignored, and the 6 and 7 cycle still ends with
// both ids.
TEST(BatchScope, ExpandsSelectedDepartmentsThroughTheirDescendants) {
  auto dept = [](std::int64_t id, std::optional<std::int64_t> parent) {
    directory::DepartmentRecord d;
    d.id = id;
    d.organizationId = 1;
    d.parentDepartmentId = parent;
    return d;
  };
  // 1 ─ 2 ─ 4, 1 ─ 3; 5 alone; 6 and 7 point at each other (damaged data).
  const std::vector<directory::DepartmentRecord> departments = {
      dept(1, std::nullopt), dept(2, 1), dept(3, 1), dept(4, 2),
      dept(5, std::nullopt), dept(6, 7), dept(7, 6)};
  using Set = std::set<std::int64_t>;
  EXPECT_EQ(campaigns::ExpandDepartmentScopeIds(departments, {1}), (Set{1, 2, 3, 4}));
  EXPECT_EQ(campaigns::ExpandDepartmentScopeIds(departments, {2, 5}), (Set{2, 4, 5}));
  EXPECT_EQ(campaigns::ExpandDepartmentScopeIds(departments, {99, 4}), (Set{4}));
  EXPECT_EQ(campaigns::ExpandDepartmentScopeIds(departments, {6}), (Set{6, 7}));
  EXPECT_EQ(campaigns::ExpandDepartmentScopeIds(departments, {}), Set{});
}

// Codes look like BATCH-<eight-digit date>-<three-digit sequence>, and the sequence is the stored
// row count plus one across every organization: an empty table gives 001, and six inserted rows
// give 007. The first 15 characters cover "BATCH-", the date and the dash, so equal prefixes mean
// the same date.
TEST(BatchCode, CountsEveryStoredBatch) {
  testsupport::TempDir dir;
  ASSERT_TRUE(storage::openAndPrepare(dir.file("b.sqlite")));
  storage::withDb([](storage::Db& db) {
    const std::string first = campaigns::GenerateBatchCode(db);
    EXPECT_TRUE(std::regex_match(first, std::regex("BATCH-20\\d{6}-001"))) << first;
    ASSERT_TRUE(db.exec("INSERT INTO collection_batches (organization_id) VALUES (1),(1),(2),(3),(3),(3);"));
    const std::string seventh = campaigns::GenerateBatchCode(db);
    EXPECT_EQ(seventh.substr(seventh.size() - 4), "-007");
    EXPECT_EQ(seventh.substr(0, 15), first.substr(0, 15));
  });
  storage::close();
}

}  // namespace
