// The fixed content of the sample organisation: four companies, ten departments, twenty-four people with one
// device each, and the six device profiles whose hardware the sample's collector reports describe. Names,
// serial numbers and addresses are invented. Nothing here touches the database; pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace maintenance::demo {

inline constexpr std::string_view kBatchKey = "zazidarore-system-demo";

struct SampleCompany {
  std::string_view code;
  std::string_view name;
  std::string_view description;
  std::string_view mailDomain;  // the company's example e-mail domain
  std::string_view hostPrefix;  // computer names start with it
  std::string_view location;
  std::string_view locationCode;
  int subnet;  // the third octet of the company's device addresses
};

struct SampleDepartment {
  std::string_view code;
  std::string_view name;
  std::string_view companyCode;
};

struct SamplePerson {
  std::string_view employeeNo;
  std::string_view name;
  std::string_view mailbox;  // the part of the e-mail address before "@"
  std::string_view gender;   // "male" or "female"
  std::string_view departmentCode;
  std::string_view category;  // of the person's device
  std::string_view profile;   // "desktop", "laptop", "workstation", "industrial", "rugged" or "tablet"
};

std::span<const SampleCompany> sampleCompanies();
std::span<const SampleDepartment> sampleDepartments();
std::span<const SamplePerson> samplePeople();

// The company of a department or person code; the sample's own codes always have one.
const SampleCompany& companyOfDepartment(std::string_view departmentCode);

// The e-mail suffix every sample address ends with, so log entries that name sample people can be found.
inline constexpr std::string_view kMailSuffix = "zazidarore-demo.example";

// The person at `index` of samplePeople(): e-mail address, mobile number ("13900000001" for the first) and
// the metadata JSON of the directory entry.
std::string sampleEmail(std::size_t index);
std::string sampleMobile(std::size_t index);
std::string sampleMetadata(std::size_t index);

// The register facts of the device of the person at `index`, which its report repeats.
struct SampleAsset {
  std::string assetNo;  // "IT-2026-0001" for the first
  std::string computerName;
  std::string serialNumber;  // contains "-SN-"
  std::string vendor;
  std::string model;
  std::string category;
  std::string location;
  std::string supplier;
  std::string description;
  std::string deviceKey;  // "device-" + 16 hexadecimal digits
  std::string ipAddress;  // "10.20." + company subnet + host
};
SampleAsset sampleAsset(std::size_t index);

// Where the report of the person's device is bound, and when it was collected.
struct ReportBinding {
  std::int64_t organizationId = 0;
  std::int64_t departmentId = 0;
  std::int64_t personId = 0;
  std::string collectedAt;  // "%Y-%m-%dT%H:%M:%SZ"
};

// The upload body the sample's collector sends for the device of the person at `index`: the envelope with
// the collector, runtime and rules versions, capabilities and binding, and the payload with the device key,
// the source "demo-collector" and the hardware of the device's profile.
std::string sampleReport(std::size_t index, const ReportBinding& binding);

}  // namespace maintenance::demo
