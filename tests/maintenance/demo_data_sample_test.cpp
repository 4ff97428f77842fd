// The fixed sample: a consistent organisation, and device reports that the ingestion reads back as the
// register entries they belong to (a report that named its device differently would rename the sample's
// asset or land on another one).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "collection/normalizer.h"
#include "maintenance/demo_data_sample.h"

namespace {

namespace demo = maintenance::demo;

// The counts fix the positions later checks use: people run from index 0 to 23, and every
// sampleEmail, sampleMetadata and sampleMobile call is addressed by that same index.
TEST(DemoSample, OrganisationOfTheStatedShape) {
  ASSERT_EQ(demo::sampleCompanies().size(), 4u);
  ASSERT_EQ(demo::sampleDepartments().size(), 10u);
  ASSERT_EQ(demo::samplePeople().size(), 24u);

  // Codes and employee numbers share one namespace in the directory.
  std::set<std::string> codes;
  // `insert(...).second` is false when the value is already in the set, so a repeated company code
  // fails here.
  for (const auto& company : demo::sampleCompanies())
    EXPECT_TRUE(codes.insert(std::string(company.code)).second);
  // Department codes join the same set as the company codes, and the first two characters of each
  // department code must equal its company's code.
  for (const auto& department : demo::sampleDepartments()) {
    EXPECT_TRUE(codes.insert(std::string(department.code)).second) << department.code;
    EXPECT_EQ(department.code.substr(0, 2), department.companyCode) << department.code;
  }
  std::map<std::string, int> peoplePerCompany;
  std::set<std::string> emails;
  // One index drives the employee number, the email and the metadata, so the sample helpers must
  // agree on the order of samplePeople().
  for (std::size_t i = 0; i < demo::samplePeople().size(); ++i) {
    const auto& person = demo::samplePeople()[i];
    // Employee numbers are consecutive from 901: person 0 is "901" and person 23 is "924". They
    // must also differ from every company and department code.
    EXPECT_EQ(person.employeeNo, std::to_string(901 + i));
    EXPECT_TRUE(codes.insert(std::string(person.employeeNo)).second) << person.employeeNo;
    // The company is found through the person's department. The final map size shows that each of
    // the four companies has at least one person.
    const auto& company = demo::companyOfDepartment(person.departmentCode);
    ++peoplePerCompany[std::string(company.code)];
    const std::string email = demo::sampleEmail(i);
    EXPECT_TRUE(emails.insert(email).second) << email;
    // Each email must end in its company's mail domain and also in kMailSuffix.
    EXPECT_TRUE(email.ends_with("@" + std::string(company.mailDomain))) << email;
    EXPECT_TRUE(email.ends_with(demo::kMailSuffix)) << email;
    // sampleMetadata returns JSON text, and a parse error throws and fails the test.
    const auto metadata = nlohmann::json::parse(demo::sampleMetadata(i));
    EXPECT_TRUE(metadata["gender"] == "male" || metadata["gender"] == "female") << i;
    EXPECT_EQ(metadata["demoTag"], "zazidarore-system-demo");
  }
  // Mobile numbers follow index plus one: index 0 gives ...0001 and index 23 gives ...0024.
  EXPECT_EQ(demo::sampleMobile(0), "13900000001");
  EXPECT_EQ(demo::sampleMobile(23), "13900000024");
  EXPECT_EQ(peoplePerCompany.size(), 4u);  // every company has people
}

TEST(DemoSample, ReportsDescribeTheirRegisterEntries) {
  // Each of the six profiles maps to the device-type label the parser should derive. `at` throws
  // for an unlisted profile, and the final count of six ties this map to the data.
  const std::map<std::string, std::string> deviceTypes = {
      {"desktop", "台式电脑"},  {"workstation", "台式电脑"}, {"industrial", "台式电脑"},
      {"laptop", "笔记本电脑"}, {"rugged", "笔记本电脑"},    {"tablet", "笔记本电脑"},
  };
  // These sets collect values across all 24 assets. A false result from insert flags a repeated
  // serial, device key, address or asset number.
  std::set<std::string> profiles, serials, keys, addresses, numbers;
  for (std::size_t i = 0; i < demo::samplePeople().size(); ++i) {
    const auto& person = demo::samplePeople()[i];
    const demo::SampleAsset asset = demo::sampleAsset(i);
    // Every failure in this iteration is labelled with the asset number.
    SCOPED_TRACE(asset.assetNo);
    profiles.insert(std::string(person.profile));
    EXPECT_TRUE(serials.insert(asset.serialNumber).second);
    EXPECT_TRUE(keys.insert(asset.deviceKey).second);
    EXPECT_TRUE(addresses.insert(asset.ipAddress).second);
    EXPECT_TRUE(numbers.insert(asset.assetNo).second);
    EXPECT_TRUE(asset.assetNo.starts_with("IT-2026-"));
    EXPECT_NE(asset.serialNumber.find("-SN-"), std::string::npos);
    EXPECT_TRUE(asset.deviceKey.starts_with("device-"));
    EXPECT_TRUE(asset.ipAddress.starts_with("10.20."));
    EXPECT_EQ(asset.supplier, "vadiruraz");

    // These fixed ids and this timestamp must come back unchanged as organizationId, departmentId,
    // personId and collectedAt.
    const demo::ReportBinding binding{11, 22, 33, "2026-05-01T08:00:00Z"};
    const auto report = collection::parseCollectorReport(demo::sampleReport(i, binding), {});
    const auto& summary = report.summary;
    EXPECT_EQ(summary.hostName, asset.computerName);
    EXPECT_EQ(summary.serialNumber, asset.serialNumber);
    EXPECT_EQ(summary.vendor, asset.vendor);
    EXPECT_EQ(summary.model, asset.model);
    EXPECT_EQ(summary.deviceType, deviceTypes.at(std::string(person.profile)));
    EXPECT_TRUE(summary.operatingSystem && summary.cpu && summary.memory && summary.disk);
    // The key derived from the payload, keyText and summary must equal the asset's deviceKey. If
    // it did not, the report would attach to a different register entry.
    EXPECT_EQ(collection::deviceKeyOf(report.payload, report.keyText, summary), asset.deviceKey);
    EXPECT_EQ(report.payload["networkInfo"][0]["ip4"], asset.ipAddress);
    EXPECT_EQ(report.payload["source"], "demo-collector");
    EXPECT_EQ(report.collectorVersion, "2026.05.1");
    EXPECT_EQ(report.runtimeVersion, "2.6.0");
    EXPECT_EQ(report.rulesVersion, "2026.05-R1");
    EXPECT_EQ(report.capabilitiesJson,
              R"(["inventory","snapshot-layers","online-registration","diagnostics-export"])");
    EXPECT_EQ(report.collectedAt, "2026-05-01T08:00:00Z");
    EXPECT_EQ(report.organizationId, 11);
    EXPECT_EQ(report.departmentId, 22);
    EXPECT_EQ(report.personId, 33);

    // Every part the profile names reaches the field rows; batteries only on portable devices.
    std::set<std::string> groups;
    // Only rows with status "collected" count toward the groups compared below.
    for (const auto& row : collection::buildFieldRows(report)) {
      if (row.status == "collected") groups.insert(row.group);
    }
    std::set<std::string> expected = {"基础信息", "操作系统", "主板", "CPU",    "内存", "内存条",
                                      "硬盘",     "网卡",     "显卡", "显示器", "采集"};
    // The battery group is expected only for the portable label, which the laptop, rugged and
    // tablet profiles map to.
    if (summary.deviceType == "笔记本电脑") expected.insert("电池");
    EXPECT_EQ(groups, expected);
  }
  // All six profiles appear among the 24 people.
  EXPECT_EQ(profiles.size(), 6u);
}

}  // namespace
