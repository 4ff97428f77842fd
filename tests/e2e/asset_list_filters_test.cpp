// The console's lists against the real server: the compact asset list, the asset list filters and the paged
// people list.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "directory/org_e2e.h"

namespace {

using orgtest::Json;
using orgtest::keysOf;
using orgtest::OrgE2e;

// Holds the names of a reply in order, with the x-total-count header text. The defaulted equality
// lets EXPECT_EQ compare both members at once.
struct Page {
  std::vector<std::string> names;
  std::string total;
  bool operator==(const Page&) const = default;
};

// Googletest finds this PrintTo by argument lookup and uses it to show a Page in failure messages,
// instead of a byte dump.
void PrintTo(const Page& page, std::ostream* out) {
  *out << "total " << page.total << ":";
  for (const auto& name : page.names) *out << " " << name;
}

class ConsoleLists : public OrgE2e {
 protected:
  // The names of a list reply in order, with its total.
  Page names(const std::string& path, const char* key) {
    // The total comes from the header even when the body is odd. A non-array data member yields no
    // names, so a bad reply shows up as a mismatch rather than an exception during iteration.
    const auto r = client().get(path);
    EXPECT_EQ(r.status, 200) << path << " -> " << r.body;
    Page page{{}, r.header("x-total-count")};
    const Json data = r.json()["data"];
    if (!data.is_array()) return page;
    for (const auto& row : data) page.names.push_back(row[key].get<std::string>());
    return page;
  }
};

// Six assets: 0 and 1 collected computers held by 张三 (a conflict), 2 collected with a typed name from its
// latest snapshot and no holder, 3 a manual monitor, 4 and 5 manual.
class AssetLists : public ConsoleLists {
 protected:
  // If the base fixture failed fatally, the records below are not created, because the server may
  // not be usable.
  void SetUp() override {
    ConsoleLists::SetUp();
    if (HasFatalFailure()) return;
    const auto org = company("总部");
    const auto dept = department(org, "信息部");
    zhang = person(org, dept, "张三", Json{{"employeeNo", "E01"}});
    // Assets 1 to 3 have a collection time and 4 to 6 do not, which the dataSource filter cases
    // rely on. Assets 1 and 2 are assigned to 张三. Asset 3 has two snapshots with different dates,
    // and the later one holds a name padded with spaces. The single result row gives asset 1's
    // full form collected data that the compact view must leave out.
    exec(
        "INSERT INTO assets (id, asset_no, computer_name, serial_number, vendor, model, category_name, "
        "status, "
        "location_name, last_collected_at, collection_count) VALUES "
        "(1, '00001', 'PC-A', 'SN-A', 'Maker', 'M1', '台式机', 'assigned', '三楼', '2026-03-05T08:00:00Z', "
        "2),"
        "(2, '00002', 'PC-B', 'SN-B', 'Maker', 'M2', '笔记本', 'assigned', NULL, '2026-03-04T08:00:00Z', 1),"
        "(3, '00003', 'PC-C', 'SN-C', NULL, NULL, '笔记本', 'active', NULL, '2026-03-03T08:00:00Z', 1),"
        "(4, '00004', 'MON-D', NULL, NULL, NULL, '显示器', 'exception', NULL, NULL, 0),"
        "(5, '00005', 'PC-E', 'SN-E', NULL, NULL, NULL, 'retired', NULL, NULL, 0),"
        "(6, '00006', 'PC-F', 'SN-F', NULL, NULL, '台式机', 'active', NULL, NULL, 0);"
        "UPDATE assets SET assigned_organization_id = " +
        std::to_string(org) + ", assigned_department_id = " + std::to_string(dept) +
        ", assigned_person_id = " + std::to_string(zhang) +
        ", assigned_organization_name = '总部', assigned_department_name = '信息部', "
        "assigned_person_name = '张三' WHERE id IN (1, 2);"
        "INSERT INTO collection_snapshots (asset_id, collected_at, manual_person_name, raw_payload) VALUES "
        "(3, '2026-03-01T08:00:00Z', '早先的名字', '{}'), (3, '2026-03-03T08:00:00Z', ' 李四 ', '{}');"
        "INSERT INTO device_result_rows (asset_id, field_key, field_group, field_name, field_value) "
        "VALUES (1, '基础信息.设备名称', '基础信息', '设备名称', 'PC-A');");
  }

  std::int64_t zhang = 0;
};

TEST_F(AssetLists, TheCompactViewCarriesTheListColumnsAsTheFullFormHasThem) {
  const auto compact = client().get("/api/assets?view=compact");
  ASSERT_EQ(compact.status, 200) << compact.body;
  EXPECT_EQ(compact.header("x-total-count"), "6");
  const Json rows = compact.json()["data"];
  const Json full = client().get("/api/assets").json()["data"];
  ASSERT_EQ(rows.size(), 6u);
  ASSERT_EQ(full.size(), 6u);

  // The compact form's members are fixed in this exact order.
  EXPECT_EQ(
      keysOf(rows.at(0)),
      (std::vector<std::string>{"id", "assetNo", "computerName", "serialNumber", "vendor", "model",
                                "categoryName", "status", "locationName", "lastCollectedAt",
                                "collectionCount", "editable", "dataSource", "abnormalFlags", "assignment"}));
  // Every compact member is the full form's member, asset by asset in the same order; the collected data
  // stays out.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only the compact row's own members are compared, so full-only members such as resultRows are
    // not expected in it. Comparing index by index also requires both views to list the assets in
    // the same order.
    for (const auto& [key, value] : rows[i].items()) EXPECT_EQ(value, full[i][key]) << i << " " << key;
  }
  EXPECT_FALSE(full.at(0)["resultRows"].empty()) << "the full form still carries the collected data";

  // Returns a null value when no row has the number, so the lookups below simply compare against
  // null.
  const auto byNo = [&](const std::string& assetNo) {
    for (const auto& row : rows) {
      if (row["assetNo"] == assetNo) return row;
    }
    return Json();
  };
  EXPECT_EQ(byNo("00001")["abnormalFlags"], Json::array({"person-device-conflict"}));
  EXPECT_EQ(byNo("00001")["assignment"]["employeeNo"], "E01");
  EXPECT_EQ(byNo("00001")["locationName"], "三楼");
  EXPECT_EQ(byNo("00003")["abnormalFlags"], Json::array({"manual-name-pending-review"}));
  // The later snapshot wins over the earlier one, and its padding is expected to be trimmed away.
  EXPECT_EQ(byNo("00003")["assignment"]["manualPersonName"], "李四") << "from the latest snapshot";
  EXPECT_EQ(byNo("00005")["assignment"], nullptr);
  EXPECT_EQ(byNo("00005")["dataSource"], "manual");
  EXPECT_EQ(byNo("00005")["editable"], true);

  // Paging and the keyword work on the compact view as on the full one.
  EXPECT_EQ(names("/api/assets?view=compact&limit=2&offset=1", "assetNo"), (Page{{"00002", "00003"}, "6"}));
  // The keyword matches the serial number regardless of case: "sn-e" finds SN-E.
  EXPECT_EQ(names("/api/assets?view=compact&keyword=sn-e", "assetNo"), (Page{{"00005"}, "1"}));
  // Another view is the full form, as callers have always had it.
  const Json other = client().get("/api/assets?view=full&limit=1").json()["data"];
  // Any view value other than compact is expected to answer with the full member set.
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(keysOf(other.at(0)), keysOf(full.at(0)));
}

// Values separated by commas match any of them, and separate filters must all hold. Spaces around
// values are trimmed, and empty values add no filter. The expected orders put collected assets
// first, newest collection first, and then the rest by descending id.
TEST_F(AssetLists, FiltersMatchExactlyCombineAndCount) {
  struct Case {
    std::string query;
    Page expected;
  };
  const std::vector<Case> cases = {
      {"status=active", {{"00003", "00006"}, "2"}},
      {"status=active,%20retired%20", {{"00003", "00006", "00005"}, "3"}},
      {"status=activ", {{}, "0"}},                                              // exact, not a substring
      {"categoryName=%E7%AC%94%E8%AE%B0%E6%9C%AC", {{"00002", "00003"}, "2"}},  // 笔记本
      {"categoryName=%E6%98%BE%E7%A4%BA%E5%99%A8,%E5%8F%B0%E5%BC%8F%E6%9C%BA",  // 显示器,台式机
       {{"00001", "00006", "00004"}, "3"}},
      {"dataSource=collector", {{"00001", "00002", "00003"}, "3"}},
      {"dataSource=manual", {{"00006", "00005", "00004"}, "3"}},
      {"dataSource=manual,collector", {{"00001", "00002", "00003", "00006", "00005", "00004"}, "6"}},
      {"dataSource=other", {{}, "0"}},
      {"status=assigned&dataSource=collector&keyword=pc-b", {{"00002"}, "1"}},
      {"status=active&categoryName=%E5%8F%B0%E5%BC%8F%E6%9C%BA", {{"00006"}, "1"}},
      {"status=active,assigned&limit=2&offset=1", {{"00002", "00003"}, "4"}},
      {"status=,&categoryName=", {{"00001", "00002", "00003", "00006", "00005", "00004"}, "6"}},  // no filter
      // Values are bound, never part of the statement.
      {"status=active')%20OR%201=1%20--", {{}, "0"}},
      {"categoryName=%27%20OR%20%271%27=%271", {{}, "0"}},
  };
  // Every query is run against both the full and the compact view, and both must give the same
  // page and total.
  for (const auto& c : cases) {
    EXPECT_EQ(names("/api/assets?" + c.query, "assetNo"), c.expected) << c.query;
    EXPECT_EQ(names("/api/assets?view=compact&" + c.query, "assetNo"), c.expected) << "compact " << c.query;
  }
  // The injection-shaped queries matched nothing, and the table still holds all six rows.
  EXPECT_EQ(one("SELECT COUNT(*) FROM assets"), "6");
}

// People: 12 in two companies, paged and searched.
class PeopleLists : public ConsoleLists {
 protected:
  // Nine people go in the first company, each with an address at corp.example, and three go in the
  // second. Zhao's address is in upper and mixed case, which the case-insensitive keyword cases
  // use.
  void SetUp() override {
    ConsoleLists::SetUp();
    if (HasFatalFailure()) return;
    north = company("北方");
    const auto northDept = department(north, "研发部");
    const auto south = company("南方");
    const auto southDept = department(south, "市场部");
    for (int i = 1; i <= 9; ++i) {
      person(north, northDept, "North-" + std::to_string(i),
             Json{{"employeeNo", "N0" + std::to_string(i)},
                  {"email", "n" + std::to_string(i) + "@corp.example"}});
    }
    person(south, southDept, "王五", Json{{"employeeNo", "S01"}, {"mobile", "13800001111"}});
    // This name contains % and _, so the keyword "%_" must match them literally: only this person
    // is expected.
    person(south, southDept, "100%_Sure", Json{{"employeeNo", "S02"}});
    person(south, southDept, "Zhao", Json{{"employeeNo", "S03"}, {"email", "ZHAO@Corp.Example"}});
  }

  std::int64_t north = 0;
};

TEST_F(PeopleLists, PagesAndKeywordsAreCountedAndTheWholeListStaysAsItWas) {
  // Without paging the reply is the whole list, in its order, with the total.
  const auto whole = names("/api/org/people", "name");
  EXPECT_EQ(whole.total, "12");
  ASSERT_EQ(whole.names.size(), 12u);
  EXPECT_EQ(whole.names.front(), "North-1");
  EXPECT_EQ(whole.names.back(), "Zhao");

  struct Case {
    std::string query;
    Page expected;
  };
  const std::vector<Case> cases = {
      {"limit=3", {{"North-1", "North-2", "North-3"}, "12"}},
      {"limit=3&offset=8", {{"North-9", "王五", "100%_Sure"}, "12"}},
      {"offset=11", {{"Zhao"}, "12"}},
      {"limit=5&offset=50", {{}, "12"}},
      {"limit=abc", {whole.names, "12"}},       // not a number: the whole list
      {"keyword=north-1", {{"North-1"}, "1"}},  // name, any case
      {"keyword=N0",
       {{"North-1", "North-2", "North-3", "North-4", "North-5", "North-6", "North-7", "North-8", "North-9"},
        "9"}},                                 // employee number
      {"keyword=zhao@corp", {{"Zhao"}, "1"}},  // e-mail, any case
      {"keyword=0000111", {{"王五"}, "1"}},    // mobile
      {"keyword=%E7%8E%8B", {{"王五"}, "1"}},  // 王
      {"keyword=%25_", {{"100%_Sure"}, "1"}},  // "%_" as typed
      {"keyword=corp.example&limit=2&offset=1", {{"North-2", "North-3"}, "10"}},
      {"keyword=nobody", {{}, "0"}},
      {"keyword=%27%20OR%20%271%27=%271", {{}, "0"}},
  };
  // For example, "corp.example" matches the nine first-company addresses plus Zhao's, giving a
  // total of 10. Limit 2 from offset 1 then gives North-2 and North-3.
  for (const auto& c : cases) EXPECT_EQ(names("/api/org/people?" + c.query, "name"), c.expected) << c.query;

  // The company filter combines with the keyword and the page.
  EXPECT_EQ(
      names("/api/org/people?organizationId=" + std::to_string(north) + "&keyword=example&limit=1", "name"),
      (Page{{"North-1"}, "9"}));
}

TEST_F(PeopleLists, APageIsAtMostAThousandPeople) {
  // The recursive query yields 1 to 1000, adding 1000 people to the 12 from SetUp, for 1012 in
  // all.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO people (organization_id, employee_no, name) SELECT " +
      std::to_string(north) + ", printf('X%04d', i), 'Bulk-' || i FROM n;");
  // A limit above 1000 is cut to 1000, and no limit returns all 1012. The total header counts all
  // people in every case.
  for (const auto& [query, count] : {std::pair{"?limit=5000", 1000u}, {"?limit=1000", 1000u}, {"", 1012u}}) {
    const auto r = client().get(std::string("/api/org/people") + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.json()["data"].size(), count) << query;
    EXPECT_EQ(r.header("x-total-count"), "1012") << query;
  }
}

}  // namespace
