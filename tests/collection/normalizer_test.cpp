/*
 * Checks the normalizer that turns a collector upload into the forms the server stores.
 * parseCollectorReport splits the body into envelope fields and a payload, keeping the payload
 * text as received. summarizePayload, buildFieldRows and buildComparisonRows read that payload
 * into a device summary, field rows in catalogue order with a status, and comparison rows without
 * the envelope group. deviceKeyOf, componentsOf and displaysOf derive the device key, the hardware
 * component entries and the display records. The value formatters are checked directly, and sample
 * reports from the fixture directory check that field rows and comparison rows agree.
 */
#include "collection/normalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/time.h"

namespace {

using collection::buildComparisonRows;
using collection::buildFieldRows;
using collection::CollectorReportRecord;
using collection::ComparisonRow;
using collection::ComponentEntry;
using collection::EnvelopeDefaults;
using collection::FieldRow;
using collection::Json;
using collection::parseCollectorReport;

// Fallbacks for a report that supplies none, in field order: rules version, capabilities JSON
// array and collection time. The envelope cases expect "rules-2025.1", ["hardware"] and this time
// whenever a body lacks them.
const EnvelopeDefaults kDefaults{"rules-2025.1", R"(["hardware"])", "2025-01-01T00:00:00Z"};

// Used only for expected values and for payloads known to be valid JSON. Bodies that may be
// invalid go through report() instead.
Json parse(const std::string& text) {
  return Json::parse(text);
}

// Every report here is parsed with the same defaults, so fallback values can be written literally
// in the expectations.
CollectorReportRecord report(const std::string& body) {
  return parseCollectorReport(body, kDefaults);
}

// The text is parsed as a whole body. A bare payload is therefore taken as the payload itself, and
// an enveloped one also contributes envelope rows.
std::vector<FieldRow> fieldRows(const std::string& payload) {
  return buildFieldRows(report(payload));
}

// Returns the first row with exactly that group and name, or null. Tests use it when both value
// and status are checked, or when a row must be absent.
const FieldRow* findRow(const std::vector<FieldRow>& rows, const std::string& group,
                        const std::string& name) {
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const FieldRow& row) { return row.group == group && row.name == name; });
  return it == rows.end() ? nullptr : &*it;
}

// An absent row compares equal to std::nullopt. This keeps a missing row distinct from a row
// holding the placeholder value.
std::optional<std::string> valueOf(const std::vector<FieldRow>& rows, const std::string& group,
                                   const std::string& name) {
  const FieldRow* row = findRow(rows, group, name);
  return row ? std::optional(row->value) : std::nullopt;
}

// The same lookup over comparison rows, which carry group, name and value but no status.
std::optional<std::string> comparedValue(const std::vector<ComparisonRow>& rows, const std::string& group,
                                         const std::string& name) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const ComparisonRow& row) {
    return row.group == group && row.name == name;
  });
  return it == rows.end() ? std::nullopt : std::optional(it->value);
}

// Names come back in row order, so comparing against a vector checks both which rows exist and
// their order within the group.
std::vector<std::string> namesIn(const std::vector<FieldRow>& rows, const std::string& group) {
  std::vector<std::string> names;
  for (const auto& row : rows) {
    if (row.group == group) names.push_back(row.name);
  }
  return names;
}

// Groups in the order they first occur.
template <typename Row>
std::vector<std::string> groupsOf(const std::vector<Row>& rows) {
  // Keeps first-seen order instead of sorting, so tests can assert the order in which groups are
  // emitted.
  std::vector<std::string> groups;
  for (const auto& row : rows) {
    if (std::find(groups.begin(), groups.end(), row.group) == groups.end()) groups.push_back(row.group);
  }
  return groups;
}

// Opened in binary mode so every byte, including a leading byte order mark, reaches the parser
// unchanged. A missing file records a failure but still returns empty text, which the parser turns
// into an empty payload.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAVIK_TEST_FIXTURES) + "/reports/" + name + ".json", std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- value formats
// ------------------------------------------------------------------------------------------

TEST(NormalizerFormatTest, MemoryUsesBinaryGigabytesWithOneDecimalBelowAHundred) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Memory uses 1024^3 bytes per GB: 34176589824 is 31.83 and gives "31.8 GB", and 268435456 is
  // 0.25, which rounds up to "0.3 GB". The one-decimal rule looks at the unrounded value.
  // 107331232563 is 99.96, below 100, so it prints "100.0 GB", while exactly 107374182400 prints
  // "100 GB". There is no terabyte step, and INT64_MAX still yields a whole gigabyte count.
  const Case cases[] = {
      {17179869184, "16.0 GB"},     {34176589824, "31.8 GB"},
      {8589934592, "8.0 GB"},       {268435456, "0.3 GB"},  // 0.25 rounds half up
      {107331232563, "100.0 GB"},  // 99.96: below the threshold, so one decimal even though it rounds to 100
      {107374182400, "100 GB"},    // exactly 100
      {1099511627776, "1024 GB"},  // stays in GB
      {5368709120000, "5000 GB"},  // above 2^32 bytes and above 2^32 / 1024
      {INT64_MAX, "8589934592 GB"},
  };
  // Passing int64 values lets the large cases cover amounts beyond 32 bits.
  for (const auto& c : cases) EXPECT_EQ(collection::formatMemoryBytes(c.bytes), c.text) << c.bytes;
}

TEST(NormalizerFormatTest, DiskUsesDecimalUnitsAndSwitchesToTerabytesAtAThousandGigabytes) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // Disks use 10^9 bytes per GB and whole numbers. 999499999999 rounds to 999, while 999500000000
  // rounds to 1000 yet stays "1000 GB", because the switch to TB tests the value before rounding.
  // From 10^12 bytes the output is TB with one decimal and ".0" dropped: 1024209543168 gives "1
  // TB", 1949999999999 gives "1.9 TB" and 1950000000000 gives "2 TB".
  const Case cases[] = {
      {512110190592, "512 GB"},  {256060514304, "256 GB"},  {5000000000, "5 GB"},  // above 2^32
      {999499999999, "999 GB"},  {999500000000, "1000 GB"},  // still below 1000 GB before rounding
      {1000000000000, "1 TB"},                               // whole terabytes lose the decimal
      {1024209543168, "1 TB"},                               // 1.02 rounds to a whole 1.0
      {1500000000000, "1.5 TB"}, {1949999999999, "1.9 TB"}, {1950000000000, "2 TB"},
      {2000398934016, "2 TB"},   {2512509124608, "2.5 TB"}, {INT64_MAX, "9223372 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(collection::formatDiskBytes(c.bytes), c.text) << c.bytes;
}

TEST(NormalizerFormatTest, FrequencyBatteryPercentageAndInstallTime) {
  // Megahertz become gigahertz with two decimals, rounded: 3333 gives "3.33", 999 gives "1.00" and
  // 5 gives "0.01". There is no switch back to MHz for small values.
  EXPECT_EQ(collection::formatFrequencyMhz(2400), "2.40 GHz");
  EXPECT_EQ(collection::formatFrequencyMhz(3333), "3.33 GHz");
  EXPECT_EQ(collection::formatFrequencyMhz(999), "1.00 GHz");
  EXPECT_EQ(collection::formatFrequencyMhz(5), "0.01 GHz");
  EXPECT_EQ(collection::formatFrequencyMhz(12000), "12.00 GHz");

  // The capacity is divided by 1000 and printed with one decimal plus "Wh": 41990 gives "42.0", 49
  // gives "0.0" and 50 gives "0.1". With the second argument true the bare number is printed with
  // no unit, as relative capacities need.
  EXPECT_EQ(collection::formatBatteryCapacity(56000, false), "56.0 Wh");
  EXPECT_EQ(collection::formatBatteryCapacity(41990, false), "42.0 Wh");
  EXPECT_EQ(collection::formatBatteryCapacity(49, false), "0.0 Wh");
  EXPECT_EQ(collection::formatBatteryCapacity(50, false), "0.1 Wh");
  EXPECT_EQ(collection::formatBatteryCapacity(95, true), "95");

  // Always one decimal and a "%" with no space: 71.7321 gives "71.7%", and 0 and 100 keep their
  // ".0".
  EXPECT_EQ(collection::formatPercentage(87.5), "87.5%");
  EXPECT_EQ(collection::formatPercentage(86.0), "86.0%");
  EXPECT_EQ(collection::formatPercentage(71.7321), "71.7%");
  EXPECT_EQ(collection::formatPercentage(100.0), "100.0%");
  EXPECT_EQ(collection::formatPercentage(0.0), "0.0%");

  struct Case {
    const char* text;
    const char* formatted;
  };
  // The text is trimmed, a "T" becomes a space and one trailing "Z" is dropped. Text of any other
  // shape, such as "20240301", passes through unchanged.
  const Case times[] = {
      {"2024-03-01T08:00:00Z", "2024-03-01 08:00:00"},
      {"  2024-03-01T08:00:00Z \n", "2024-03-01 08:00:00"},
      {"2024-03-01 08:00:00", "2024-03-01 08:00:00"},
      {"2024-03-01T08:00:00ZZ", "2024-03-01 08:00:00Z"},  // one "Z" only
      {"20240301", "20240301"},
  };
  for (const auto& c : times) EXPECT_EQ(collection::formatInstallTime(c.text), c.formatted) << c.text;
}

// --- device type and operating system ----------------------------------------------------------------------

TEST(NormalizerRuleTest, DeviceTypeFromChassisThenModel) {
  struct Case {
    const char* payload;
    const char* type;
  };
  // A non-blank host.deviceType decides first, so "Monitor" beats a Notebook chassis; a blank one
  // counts as absent. A recognized chassis type comes next, which keeps chassis "Notebook" a
  // notebook even when the version says "Tower". An unknown chassis falls through to keywords in
  // host.version, read before host.model. A numeric chassis, a host that is not an object, or no
  // host at all ends at the desktop default.
  const Case cases[] = {
      {R"({"host":{"chassisType":"Notebook"}})", "笔记本电脑"},
      {R"({"host":{"chassisType":"Portable"}})", "笔记本电脑"},
      {R"({"host":{"chassisType":"Mobile Workstation"}})", "笔记本电脑"},
      {R"({"host":{"chassisType":"Desktop"}})", "台式电脑"},
      {R"({"host":{"chassisType":"Mini Tower"}})", "台式电脑"},
      {R"({"host":{"chassisType":"All-in-One"}})", "台式电脑"},
      {R"({"host":{"chassisType":"ALL_IN_ONE"}})", "台式电脑"},
      {R"({"host":{"deviceType":"Monitor","chassisType":"Notebook"}})", "显示器"},
      {R"({"host":{"chassisType":"External Display"}})", "显示器"},
      {R"({"host":{"deviceType":"  ","chassisType":"Laptop"}})", "笔记本电脑"},  // blank counts as absent
      // An unknown chassis falls through to the model.
      {R"({"host":{"chassisType":"Rack Mount Chassis","version":"Kestrio Ultrabook 13"}})", "笔记本电脑"},
      {R"({"host":{"model":"ThinkPad X1"}})", "笔记本电脑"},
      {R"({"host":{"version":"Tab Pad 11"}})", "笔记本电脑"},
      {R"({"host":{"version":"Norvale Tower 5000","model":"Book 14"}})", "台式电脑"},  // version before model
      {R"({"host":{"chassisType":"Notebook","version":"Tower"}})", "笔记本电脑"},      // chassis before model
      {R"({"host":{"chassisType":10}})", "台式电脑"},
      {R"({"host":"Notebook"})", "台式电脑"},
      {R"({})", "台式电脑"},
  };
  for (const auto& c : cases) EXPECT_EQ(collection::deviceTypeOf(parse(c.payload)), c.type) << c.payload;
}

TEST(NormalizerRuleTest, OperatingSystemName) {
  struct Case {
    const char* payload;
    std::optional<std::string> name;
  };
  // "Windows 10" in the name becomes "Windows 11" when the build, read from build or buildNumber
  // as text or number, is at least 22000. "22631.3007" shows that only the leading number counts.
  // Edition CoreCountrySpecific replaces the whole name with "Windows 10 家庭版 中文版" before that
  // step, even for a name saying 11 or Pro, while edition "Core" leaves the name alone.
  const Case cases[] = {
      {R"({"osInfo":{"name":"Windows 10 Pro","build":"22631","architecture":"x64"}})",
       "Windows 11 Pro 64-bit"},
      {R"({"osInfo":{"name":"Windows 10 Pro","build":22631,"architecture":"x64"}})", "Windows 11 Pro 64-bit"},
      {R"({"osInfo":{"name":"Windows 10 Pro","buildNumber":"22000"}})", "Windows 11 Pro"},
      {R"({"osInfo":{"name":"Windows 10 Pro","build":"21999"}})", "Windows 10 Pro"},
      {R"({"osInfo":{"name":"Windows 10 Pro","build":"22631.3007"}})", "Windows 11 Pro"},
      {R"({"osInfo":{"name":"Windows 10 Pro","build":"19045","architecture":"x64"}})",
       "Windows 10 Pro 64-bit"},
      {R"({"osInfo":{"name":"Microsoft Windows 10 Enterprise","build":"22631"}})",
       "Microsoft Windows 11 Enterprise"},
      {R"({"osInfo":{"name":"Windows 10 Home","edition":"CoreCountrySpecific","build":"19045","architecture":"x64"}})",
       "Windows 10 家庭版 中文版 64-bit"},
      {R"({"osInfo":{"name":"Windows 10 Home","edition":"CoreCountrySpecific","build":"22631","architecture":"x64"}})",
       "Windows 11 家庭版 中文版 64-bit"},
      {R"({"osInfo":{"name":"Windows 10 Home","edition":"CoreCountrySpecific","architecture":"x64"}})",
       "Windows 10 家庭版 中文版 64-bit"},
      {R"({"osInfo":{"name":"Windows 11 Home","edition":"CoreCountrySpecific"}})",
       "Windows 10 家庭版 中文版"},
      {R"({"osInfo":{"name":"Windows 10 Home","edition":"Core","build":"22631"}})", "Windows 11 Home"},
      {R"({"osInfo":{"name":"Windows 10 Pro","architecture":"amd64"}})", "Windows 10 Pro 64-bit"},
      {R"({"osInfo":{"name":"Windows 10 Pro","architecture":"x86"}})", "Windows 10 Pro 32-bit"},
      {R"({"osInfo":{"name":"Windows 11 Pro","architecture":"arm64"}})", "Windows 11 Pro ARM64"},
      {R"({"osInfo":{"name":"Windows 11 Pro","bitness":"64位"}})", "Windows 11 Pro 64位"},
      {R"({"osName":"Windows 10 Enterprise","osInfo":{"buildNumber":19045,"bitness":"x64"}})",
       "Windows 10 Enterprise 64-bit"},
      {R"({"osName":"Windows 10 Enterprise","osInfo":{"name":"  "}})", "Windows 10 Enterprise"},
      {R"({"osInfo":{"build":"22631","architecture":"x64"}})", std::nullopt},
      {R"({"osInfo":{"name":"Windows 10 Pro","edition":"CoreCountrySpecific","build":"22631"},"x":1})",
       "Windows 11 家庭版 中文版"},
  };
  // Architecture x64 or amd64 appends "64-bit", x86 "32-bit" and arm64 "ARM64". bitness is used
  // when architecture is missing: "x64" is mapped and other text such as "64位" is appended as
  // given. The top-level osName fills in for a missing or blank osInfo.name, and with no name at
  // all the result is empty.
  for (const auto& c : cases) EXPECT_EQ(collection::operatingSystemOf(parse(c.payload)), c.name) << c.payload;
}

// --- envelope
// -----------------------------------------------------------------------------------------------

TEST(NormalizerEnvelopeTest, PayloadShapes) {
  struct Case {
    const char* body;
    const char* payloadText;
    const char* payload;
  };
  // payloadText is the text that was parsed and payload the resulting object. A bare body is
  // trimmed and kept verbatim. An object member keeps its text as sent, and a string member
  // contributes its trimmed content. A blank or null member makes the whole body the payload. Text
  // that is not an object is kept but parses to {}, while an unparseable or non-object body gives
  // "{}" for both.
  const Case cases[] = {
      // Bare body: kept exactly as sent, only trimmed.
      {"  {\"host\": {\"vendor\": \"A\"}}\n", R"({"host": {"vendor": "A"}})", R"({"host":{"vendor":"A"}})"},
      // Enveloped: the member's text as sent.
      {R"({"payload": {"host": {"vendor": "A"}}, "collectorVersion": "1"})", R"({"host": {"vendor": "A"}})",
       R"({"host":{"vendor":"A"}})"},
      {R"({"payload": " {\"host\":{\"vendor\":\"B\"}} "})", R"({"host":{"vendor":"B"}})",
       R"({"host":{"vendor":"B"}})"},
      // An empty payload member means the body is the payload.
      {R"({"payload": "  ", "hostname": "pc"})", R"({"payload": "  ", "hostname": "pc"})",
       R"({"payload":"  ","hostname":"pc"})"},
      {R"({"payload": null, "hostname": "pc"})", R"({"payload": null, "hostname": "pc"})",
       R"({"payload":null,"hostname":"pc"})"},
      {R"({"payload": {}})", "{}", "{}"},
      {R"({"payload": "not json"})", "not json", "{}"},
      {R"({"payload": "[1,2]"})", "[1,2]", "{}"},
      {R"({"payload": [1, 2]})", "[1, 2]", "{}"},
      {R"({"payload": 7})", "7", "{}"},
      {"not json at all", "{}", "{}"},
      {"[1,2,3]", "{}", "{}"},
      {"", "{}", "{}"},
      {"   ", "{}", "{}"},
      {"{}", "{}", "{}"},
  };
  // payload is compared as parsed JSON, so spacing does not matter there, while payloadText is
  // compared byte for byte.
  for (const auto& c : cases) {
    const auto r = report(c.body);
    EXPECT_EQ(r.payloadText, c.payloadText) << c.body;
    EXPECT_EQ(r.payload, parse(c.payload)) << c.body;
  }
}

TEST(NormalizerEnvelopeTest, EnvelopedPayloadTextIsTheMemberAsReceived) {
  struct Case {
    const char* what;
    std::string body;
    std::string payloadText;
  };
  const Case cases[] = {
      {"numbers, escapes and key order",
       R"({"collectorVersion":"1","payload": {"z":1.50,"a":"caf\u00e9","n":1e2} ,"x":1})",
       R"({"z":1.50,"a":"caf\u00e9","n":1e2})"},
      {"braces and quotes inside strings", R"({"payload":{"s":"}{\"]","t":"\\"},"z":"{"})",
       R"({"s":"}{\"]","t":"\\"})"},
      {"the key elsewhere first",
       R"({"note":"\"payload\":1","inner":{"payload":2},"payload":{"k":[1,{"a":"]"}]}})",
       R"({"k":[1,{"a":"]"}]})"},
      {"key written with an escape", R"({"pay\u006coad":{"v":1.0}})", R"({"v":1.0})"},
      {"repeated key: the last, as parsed", R"({"payload":{"v":1},"payload":{"v":2}})", R"({"v":2})"},
      {"spacing around the member", "{\n \"payload\" :\n\t{ \"a\" : [ 1 , 2 ] }\n}",
       R"({ "a" : [ 1 , 2 ] })"},
      {"byte order mark", "\xEF\xBB\xBF{\"payload\":{\"v\":0.10}}", R"({"v":0.10})"},
      {"scalar payload", R"({"payload": 1.50})", "1.50"},
      // A payload sent as a JSON string is the text that string holds.
      {"string payload", R"({"payload":"{\"v\":1.50,\"a\":\"\\u00e9\"}"})", R"({"v":1.50,"a":"\u00e9"})"},
  };
  for (const auto& c : cases) {
    const auto r = report(c.body);
    EXPECT_EQ(r.payloadText, c.payloadText) << c.what;
    // Only object texts are parsed again; the scalar "1.50" case is checked by its text alone.
    if (r.payloadText.front() == '{') {
      EXPECT_EQ(r.payload, parse(r.payloadText)) << c.what;
    }
  }
}

TEST(NormalizerEnvelopeTest, KeyOfADeviceWithoutIdentifiersIgnoresSpacing) {
  // Keyed by the compact payload, as before the received text was kept.
  const auto compact = report(R"({"payload":{"host":{"vendor":"v","model":1.50}}})");
  const auto spaced = report(R"({"payload": { "host" : { "vendor" : "v", "model" : 1.50 } } })");
  EXPECT_EQ(compact.keyText, R"({"host":{"vendor":"v","model":1.5}})");
  EXPECT_EQ(spaced.keyText, compact.keyText);
  EXPECT_NE(spaced.payloadText, compact.payloadText);
  // The bare shape keeps keying by its text.
  EXPECT_EQ(report(R"( {"host": {"vendor": "v"}} )").keyText, R"({"host": {"vendor": "v"}})");
}

TEST(NormalizerEnvelopeTest, TextFieldsComeFromTheBodyThenThePayloadThenTheDefault) {
  struct Case {
    const char* body;
    std::optional<std::string> collectorVersion;
    std::string rulesVersion;
    std::string collectedAt;
  };
  // Each field comes from the body, then the payload, then the defaults. Blank or empty body
  // values count as absent, and values are trimmed. A number becomes its text ("3"), while an
  // object gives no collector version.
  const Case cases[] = {
      {R"({"collectorVersion":"2.0","payload":{"collectorVersion":"1.0"}})", "2.0", "rules-2025.1",
       "2025-01-01T00:00:00Z"},
      {R"({"payload":{"collectorVersion":" 1.0 ","rulesVersion":"r7","collectedAt":"2024-05-01T00:00:00Z"}})",
       "1.0", "r7", "2024-05-01T00:00:00Z"},
      {R"({"collectorVersion":"  ","rulesVersion":"","payload":{"collectorVersion":"1.0","rulesVersion":"r7"}})",
       "1.0", "r7", "2025-01-01T00:00:00Z"},
      {R"({"collectorVersion":3,"payload":{}})", "3", "rules-2025.1", "2025-01-01T00:00:00Z"},
      {R"({"collectorVersion":{"v":1},"payload":{}})", std::nullopt, "rules-2025.1", "2025-01-01T00:00:00Z"},
      // Bare shape: the body is the payload.
      {R"({"collectorVersion":"1.5","collectedAt":"2024-02-02T02:02:02Z"})", "1.5", "rules-2025.1",
       "2024-02-02T02:02:02Z"},
  };
  for (const auto& c : cases) {
    const auto r = report(c.body);
    EXPECT_EQ(r.collectorVersion, c.collectorVersion) << c.body;
    EXPECT_EQ(r.rulesVersion, c.rulesVersion) << c.body;
    EXPECT_EQ(r.collectedAt, c.collectedAt) << c.body;
  }

  // These four fields follow the same body-first rule with trimming. None of them has a default,
  // so a body without them leaves all four unset.
  const auto full = report(
      R"({"runtimeVersion":" rt-9 ","failureReasonCode":"E_WMI","releaseToken":"tok","manualPersonName":"  张三 ",)"
      R"("payload":{"runtimeVersion":"rt-1","releaseToken":"other"}})");
  EXPECT_EQ(full.runtimeVersion, "rt-9");
  EXPECT_EQ(full.failureReasonCode, "E_WMI");
  EXPECT_EQ(full.releaseToken, "tok");
  EXPECT_EQ(full.manualPersonName, "张三");

  const auto empty = report("{}");
  EXPECT_FALSE(empty.collectorVersion);
  EXPECT_FALSE(empty.runtimeVersion);
  EXPECT_FALSE(empty.failureReasonCode);
  EXPECT_FALSE(empty.releaseToken);
  EXPECT_FALSE(empty.manualPersonName);
}

// An empty default collection time makes the parser use the current UTC time. Two clock reads
// bracket the call, and string comparison orders the times correctly because the fixed-width
// format sorts like the time it shows.
TEST(NormalizerEnvelopeTest, CollectionTimeDefaultsToNowWhenNoDefaultIsConfigured) {
  const std::string before = platform::utcNowIso();
  const auto r = parseCollectorReport(R"({"payload":{}})", EnvelopeDefaults{"r", "[]", ""});
  const std::string after = platform::utcNowIso();
  // "%Y-%m-%dT%H:%M:%SZ": digits everywhere but the separators.
  const std::string pattern = "0000-00-00T00:00:00Z";
  ASSERT_EQ(r.collectedAt.size(), pattern.size()) << r.collectedAt;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '0') {
      EXPECT_TRUE(r.collectedAt[i] >= '0' && r.collectedAt[i] <= '9') << r.collectedAt;
    } else {
      EXPECT_EQ(r.collectedAt[i], pattern[i]) << r.collectedAt;
    }
  }
  EXPECT_LE(before, r.collectedAt);
  EXPECT_LE(r.collectedAt, after);
}

TEST(NormalizerEnvelopeTest, AssignmentIdsArePositive64BitIntegers) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> organizationId;
  };
  // An id may be an integer, a trimmed digit string, or a whole float such as 2.0. Zero,
  // negatives, fractions, booleans, text with other characters and anything beyond INT64_MAX give
  // no id. An unusable body value does not hide the payload's id.
  const Case cases[] = {
      {R"({"organizationId":5,"payload":{}})", 5},
      {R"({"organizationId":" 12 ","payload":{}})", 12},
      {R"({"organizationId":2.0,"payload":{}})", 2},
      {R"({"organizationId":9223372036854775807,"payload":{}})", INT64_MAX},
      {R"({"organizationId":0,"payload":{}})", std::nullopt},
      {R"({"organizationId":-3,"payload":{}})", std::nullopt},
      {R"({"organizationId":2.5,"payload":{}})", std::nullopt},
      {R"({"organizationId":"-3","payload":{}})", std::nullopt},
      {R"({"organizationId":"12a","payload":{}})", std::nullopt},
      {R"({"organizationId":9223372036854775808,"payload":{}})", std::nullopt},
      {R"({"organizationId":"99999999999999999999","payload":{}})", std::nullopt},
      {R"({"organizationId":true,"payload":{}})", std::nullopt},
      // The body first, then the payload; an unusable body value leaves the payload's.
      {R"({"organizationId":5,"payload":{"organizationId":6}})", 5},
      {R"({"payload":{"organizationId":6}})", 6},
      {R"({"organizationId":"x","payload":{"organizationId":6}})", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.body).organizationId, c.organizationId) << c.body;

  // Department and person ids follow the same rule: the string "7" counts, and the body's 8 beats
  // the payload's 9.
  const auto r = report(R"({"departmentId":"7","personId":8,"payload":{"personId":9}})");
  EXPECT_EQ(r.departmentId, 7);
  EXPECT_EQ(r.personId, 8);
}

TEST(NormalizerEnvelopeTest, CapabilitiesAreKeptOnlyAsAJsonArray) {
  struct Case {
    const char* body;
    const char* capabilities;
  };
  // Capabilities are kept only when the member is a JSON array, re-serialized compactly. Any other
  // type, including a string that holds an array or null, falls back to the default. The body's
  // member is chosen before its type is checked, so an unusable body value hides the payload's
  // array.
  const Case cases[] = {
      {R"({"capabilities":[ "disk" , "edid" ],"payload":{}})", R"(["disk","edid"])"},
      {R"({"capabilities":[],"payload":{}})", "[]"},
      {R"({"capabilities":{"disk":true},"payload":{}})", R"(["hardware"])"},
      {R"({"capabilities":"disk","payload":{}})", R"(["hardware"])"},
      {R"({"capabilities":"[\"disk\"]","payload":{}})", R"(["hardware"])"},
      {R"({"capabilities":7,"payload":{}})", R"(["hardware"])"},
      {R"({"capabilities":null,"payload":{}})", R"(["hardware"])"},
      {R"({"payload":{"capabilities":["edid"]}})", R"(["edid"])"},
      // The body's member is used whenever it is there, even when it is not usable.
      {R"({"capabilities":{"x":1},"payload":{"capabilities":["edid"]}})", R"(["hardware"])"},
      {R"({"payload":{}})", R"(["hardware"])"},
      // Bare shape: the body is the payload.
      {R"({"capabilities":["battery"],"hostname":"pc"})", R"(["battery"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.body).capabilitiesJson, c.capabilities) << c.body;
}

// --- summary
// --------------------------------------------------------------------------------------------------

TEST(NormalizerSummaryTest, IdentityFieldsFallBackInOrder) {
  struct Case {
    const char* payload;
    std::optional<std::string> hostName;
    std::optional<std::string> serialNumber;
    std::optional<std::string> vendor;
    std::optional<std::string> model;
  };
  // Host name: systemInfo.hostname, then the top-level hostname, then host.computerName. Serial:
  // host.serialNumber, then systemInfo.serialNumber, then mainboardInfo.serial before
  // mainboardInfo.serialNumber. Vendor: host.vendor, then mainboardInfo.vendor. Model:
  // host.version, then host.model, then mainboardInfo.model. Values are trimmed, blanks count as
  // absent, and sections that are not objects give nothing.
  const Case cases[] = {
      {R"({"systemInfo":{"hostname":"sys","serialNumber":"S2"},"hostname":"top",)"
       R"("host":{"computerName":"host","serialNumber":"S1","vendor":"V1","version":"M1","model":"M2"},)"
       R"("mainboardInfo":{"vendor":"V2","model":"M3","serial":"S3"}})",
       "sys", "S1", "V1", "M1"},
      {R"({"hostname":"top","host":{"computerName":"host","model":"M2"},"systemInfo":{"serialNumber":"S2"},)"
       R"("mainboardInfo":{"vendor":"V2","model":"M3","serial":"S3"}})",
       "top", "S2", "V2", "M2"},
      {R"({"host":{"computerName":" host ","version":" "},"mainboardInfo":{"model":"M3","serialNumber":"S4"}})",
       "host", "S4", std::nullopt, "M3"},
      {R"({"host":{"serialNumber":""},"mainboardInfo":{"serial":"S3","serialNumber":"S4"}})", std::nullopt,
       "S3", std::nullopt, std::nullopt},
      {R"({"host":[],"systemInfo":"x"})", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = collection::summarizePayload(parse(c.payload));
    EXPECT_EQ(s.hostName, c.hostName) << c.payload;
    EXPECT_EQ(s.serialNumber, c.serialNumber) << c.payload;
    EXPECT_EQ(s.vendor, c.vendor) << c.payload;
    EXPECT_EQ(s.model, c.model) << c.payload;
    // For each case identifiesDevice is expected to be true exactly when at least one of the four
    // identity fields was found.
    EXPECT_EQ(s.identifiesDevice(), c.hostName || c.serialNumber || c.vendor || c.model) << c.payload;
  }
}

TEST(NormalizerSummaryTest, HardwareSummaries) {
  // The CPU summary is the first CPU's name. Memory skips a zero physicallyInstalledBytes for
  // totalBytes, which is accepted as text. The disk summary counts all three items but sums only
  // readable sizes: 512110190592 + 2000398934016 = 2512509124608, which is "2.5 TB". The network
  // text takes ip4 from the first adapter, mac from the second and description from the third, and
  // nothing from the last two.
  const auto s = collection::summarizePayload(parse(R"({
    "cpuInfo":[{"name":"Corvex Vela 7"},{"name":"Corvex Vela 9"}],
    "ramInfo":{"physicallyInstalledBytes":0,"totalBytes":"17179869184"},
    "diskInfo":[{"sizeBytes":512110190592},{"total":2000398934016},{"sizeBytes":"n/a"}],
    "networkInfo":[{"ip4":"10.0.0.2","mac":"AA"},{"mac":"BB"},{"description":"Virtual"},{"name":"Fourth"},{"ip4":"x"}]
  })"));
  EXPECT_EQ(s.cpu, "Corvex Vela 7");
  EXPECT_EQ(s.memory, "16.0 GB");
  EXPECT_EQ(s.disk, "3 块 / 2.5 TB");
  EXPECT_EQ(s.network, "10.0.0.2 / BB / Virtual");

  // With no readable size the disk summary is the count alone. Absent sections leave memory,
  // network and CPU unset, and an empty disk list leaves no disk summary.
  const auto sizeless = collection::summarizePayload(parse(R"({"diskInfo":[{"model":"a"},{"model":"b"}]})"));
  EXPECT_EQ(sizeless.disk, "2 块");
  EXPECT_FALSE(sizeless.memory);
  EXPECT_FALSE(sizeless.network);
  EXPECT_FALSE(sizeless.cpu);

  const auto none = collection::summarizePayload(parse(R"({"diskInfo":[]})"));
  EXPECT_FALSE(none.disk);
}

// --- sections and field rows
// ---------------------------------------------------------------------------------

TEST(NormalizerSectionTest, ListsFallBackToTheOlderLayoutOnlyWhenEmpty) {
  struct Case {
    const char* payload;
    const char* group;
    const char* name;
    const char* value;
  };
  // The newer section wins when it is a non-empty list. An empty list, or a value that is not a
  // list such as the cpuInfo object, falls back to the older hardware section. Memory modules run
  // the other way: hardware.memoryModules is read before ramInfo.modules. Items that are not
  // objects still take a number, so "junk" is 硬盘1 with the placeholder.
  const Case cases[] = {
      {R"({"cpuInfo":[],"hardware":{"cpus":[{"model":"old"}]}})", "CPU", "型号", "old"},
      {R"({"cpuInfo":[{"model":"new"}],"hardware":{"cpus":[{"model":"old"}]}})", "CPU", "型号", "new"},
      {R"({"cpuInfo":{"model":"new"},"hardware":{"cpus":[{"model":"old"}]}})", "CPU", "型号", "old"},
      {R"({"hardware":{"memoryModules":[{"manufacturer":"hw"}]},"ramInfo":{"modules":[{"manufacturer":"ram"}]}})",
       "内存条", "内存1 品牌", "hw"},
      {R"({"hardware":{"memoryModules":[]},"ramInfo":{"modules":[{"manufacturer":"ram"}]}})", "内存条",
       "内存1 品牌", "ram"},
      {R"({"diskInfo":[],"hardware":{"disks":[{"vendor":"old"}]}})", "硬盘", "硬盘1 品牌", "old"},
      {R"({"networkInfo":[],"hardware":{"networkAdapters":[{"mac":"old"}]}})", "网卡", "网卡1 MAC", "old"},
      {R"({"graphicsInfo":{"controllers":[]},"hardware":{"gpus":[{"vendor":"old"}]}})", "显卡", "显卡1 品牌",
       "old"},
      {R"({"graphicsInfo":{"displays":[]},"hardware":{"monitors":[{"serialNumber":"old"}]}})", "显示器",
       "显示器1 序列号", "old"},
      {R"({"graphicsInfo":{"displays":[{"serialNumber":"new"}]},"hardware":{"monitors":[{"serialNumber":"old"}]}})",
       "显示器", "显示器1 序列号", "new"},
      {R"({"batteryInfo":[],"hardware":{"batteries":[{"model":"old"}]}})", "电池", "电池1 型号", "old"},
      // Items that are not objects still count, with nothing in them.
      {R"({"diskInfo":["junk",{"vendor":"v"}]})", "硬盘", "硬盘1 品牌", "未采集到"},
      {R"({"diskInfo":["junk",{"vendor":"v"}]})", "硬盘", "硬盘2 品牌", "v"},
  };
  for (const auto& c : cases) {
    // Comparison rows are used because they fill every missing value with the placeholder, which
    // makes the fallback visible whatever the status.
    const auto rows = buildComparisonRows(parse(c.payload));
    EXPECT_EQ(comparedValue(rows, c.group, c.name), c.value) << c.payload << " " << c.name;
  }
}

// One CPU gets the six bare names, and "2.40 GHz" comes from maxSpeedMHz 2400. With two CPUs every
// name is prefixed "CPUn ", giving 12 names and no bare "型号" row.
TEST(NormalizerFieldRowTest, CpuNamesCarryANumberOnlyWithSeveralCpus) {
  const auto one = fieldRows(R"({"host":{"vendor":"v"},"cpuInfo":[{"model":"A","maxSpeedMHz":2400}]})");
  EXPECT_EQ(namesIn(one, "CPU"),
            (std::vector<std::string>{"型号", "品牌", "核心数", "线程数", "基准频率", "热设计功率 (TDP)"}));
  EXPECT_EQ(valueOf(one, "CPU", "基准频率"), "2.40 GHz");

  const auto two = fieldRows(R"({"host":{"vendor":"v"},"cpuInfo":[{"model":"A"},{"model":"B"}]})");
  const auto names = namesIn(two, "CPU");
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names[0], "CPU1 型号");
  EXPECT_EQ(names[6], "CPU2 型号");
  EXPECT_EQ(valueOf(two, "CPU", "CPU2 型号"), "B");
  EXPECT_FALSE(findRow(two, "CPU", "型号"));
}

TEST(NormalizerFieldRowTest, ItemValues) {
  // The payload mixes numbers given as text, alternative member names and older spellings. Each
  // case then pins which member is read and how it is formatted.
  const auto rows = fieldRows(R"({"host":{"vendor":"v"},
    "cpuInfo":[{"name":"n","brand":"b","physicalCores":"8","logicalCores":16,"maxSpeedMHz":"3300","speedMHz":1,
                "tdpW":"28"}],
    "ramInfo":{"modules":[{"partNumber":" P1 ","capacityBytes":17179869184,"speedMHz":"3200","bank":"B0",
                           "manufactured":"2022-W31"}]},
    "diskInfo":[{"mediaType":"SSD","name":"D","serialNumber":"S1","sizeBytes":0,"total":5000000000,"revision":"R"},
                {"serial":"S2","total":"2000398934016"}],
    "networkInfo":[{"ifType":"wired","name":"eth","ip4":"10.0.0.2","dhcpEnabled":true},
                   {"type":"wireless","ip6":"fe80::1","dhcpEnabled":"false"},
                   {"type":"pan","ips":"10.0.0.9"},
                   {"dhcpEnabled":true}],
    "graphicsInfo":{"controllers":[{"name":"Corvex Integrated Graphics 770"},{"deviceName":"Corvex UHD 630"},
                                   {"deviceString":"Lumetra R2000"},{"name":"Lumetra R4000","memoryBytes":"8589934592"}],
                    "displays":[{"isInternal":true,"brand":"B","vendor":"V","manufacturerName":"M","model":"X",
                                 "hardwareId":"H","manufactured":"2021-W40","manufactureYear":2020,
                                 "manufactureWeek":1},
                                {"isInternal":"true","brandCode":"BC","manufactureYear":2023,"manufactureWeek":12,
                                 "connectionType":"HDMI"},
                                {"isInternal":"yes","manufactureYear":"2022","manufactureWeek":"45"},
                                {"manufactureYear":2022}]}})");
  struct Case {
    const char* group;
    const char* name;
    const char* value;
  };
  // Notable choices: maxSpeedMHz beats speedMHz, and TDP is printed bare. partNumber is trimmed.
  // The disk total is 5000000000 + 2000398934016, which gives "2 TB". Wired and wireless types are
  // translated, and other types pass through. dhcpEnabled true or "false" adds a DHCP or fixed-IP
  // note. Shared GPU memory is decided by model name. The display brand prefers manufacturerName
  // and the model prefers hardwareId. The production date uses "manufactured", else year and week
  // as "YYYY-Www".
  const Case cases[] = {
      {"CPU", "型号", "n"},
      {"CPU", "核心数", "8"},
      {"CPU", "线程数", "16"},
      {"CPU", "基准频率", "3.30 GHz"},
      {"CPU", "热设计功率 (TDP)", "28"},
      {"内存条", "内存1 型号", "P1"},
      {"内存条", "内存1 容量", "16.0 GB"},
      {"内存条", "内存1 频率", "3200 MHz"},
      {"内存条", "内存1 通道/插槽", "B0"},
      {"内存条", "内存1 生产日期", "2022-W31"},
      {"内存条", "内存1 品牌", "未采集到"},
      {"硬盘", "容量汇总", "2 块 / 2 TB"},
      {"硬盘", "硬盘数量", "2"},
      {"硬盘", "硬盘1 类型", "SSD"},
      {"硬盘", "硬盘1 型号", "D"},
      {"硬盘", "硬盘1 序列号", "S1"},
      {"硬盘", "硬盘1 容量", "5 GB"},  // a zero "sizeBytes" does not hide "total"
      {"硬盘", "硬盘1 固件", "R"},
      {"硬盘", "硬盘2 序列号", "S2"},
      {"硬盘", "硬盘2 容量", "2 TB"},
      {"网卡", "网络标识", "10.0.0.2"},  // the others carry no IPv4, MAC or name
      {"网卡", "网卡1 类型", "有线网卡"},
      {"网卡", "网卡1 IP", "10.0.0.2（DHCP）"},
      {"网卡", "网卡2 类型", "无线网卡"},
      {"网卡", "网卡2 IP", "fe80::1（固定IP）"},
      {"网卡", "网卡3 类型", "pan"},
      {"网卡", "网卡3 IP", "10.0.0.9"},
      {"网卡", "网卡4 IP", "未采集到"},  // no address, so no DHCP note on its own
      {"显卡", "显卡1 显存容量", "共享内存"},
      {"显卡", "显卡2 型号", "Corvex UHD 630"},
      {"显卡", "显卡2 显存容量", "共享内存"},
      {"显卡", "显卡3 型号", "Lumetra R2000"},
      {"显卡", "显卡3 显存容量", "未采集到"},
      {"显卡", "显卡4 显存容量", "8.0 GB"},
      {"显示器", "显示器1 类型", "内置显示器"},
      {"显示器", "显示器1 品牌", "M"},
      {"显示器", "显示器1 型号", "H"},
      {"显示器", "显示器1 生产日期", "2021-W40"},
      {"显示器", "显示器2 类型", "内置显示器"},
      {"显示器", "显示器2 品牌", "BC"},
      {"显示器", "显示器2 生产日期", "2023-W12"},
      {"显示器", "显示器2 接口", "HDMI"},
      {"显示器", "显示器3 类型", "外接显示器"},
      {"显示器", "显示器3 生产日期", "2022-W45"},
      {"显示器", "显示器4 生产日期", "未采集到"},  // a year without a week
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(rows, c.group, c.name), c.value) << c.name;
  // Optional item rows such as firmware, adapter state and panel model are omitted when the item
  // lacks the value, rather than filled with the placeholder.
  EXPECT_FALSE(findRow(rows, "硬盘", "硬盘2 固件"));
  EXPECT_FALSE(findRow(rows, "网卡", "网卡1 状态"));
  EXPECT_FALSE(findRow(rows, "显示器", "显示器1 面板型号"));
}

TEST(NormalizerFieldRowTest, ApplicabilityOfGroups) {
  struct Case {
    const char* payload;
    const char* group;
    const char* name;
    const char* value;
    const char* status;
  };
  const char* kNot = "未采集到";
  const char* kNone = "设备无此字段";
  // A section that is absent or not an object gives 设备无此字段 with status "unsupported". A section
  // that is present, even empty, gives the placeholder with "not-collected". A real value is
  // "collected". Either the newer or the older section makes a group applicable, and systemInfo
  // alone is enough for 操作系统.
  const Case cases[] = {
      {R"({"host":{"vendor":"v"}})", "主板", "品牌", kNone, "unsupported"},
      {R"({"host":{"vendor":"v"},"mainboardInfo":{}})", "主板", "品牌", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"},"mainboardInfo":"x"})", "主板", "品牌", kNone, "unsupported"},
      {R"({"host":{"vendor":"v"},"mainboardInfo":{"vendor":" M "}})", "主板", "品牌", "M", "collected"},
      {R"({"host":{"vendor":"v"}})", "操作系统", "当前登录用户", kNone, "unsupported"},
      {R"({"host":{"vendor":"v"},"osInfo":{}})", "操作系统", "当前登录用户", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"},"systemInfo":{}})", "操作系统", "安装时间", kNot, "not-collected"},
      {R"({"host":{"vendor":"v","userName":"u"}})", "操作系统", "当前登录用户", "u", "collected"},
      {R"({"host":{"vendor":"v"}})", "内存", "总容量", kNone, "unsupported"},
      {R"({"host":{"vendor":"v"},"ramInfo":{}})", "内存", "插槽数量", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"},"hardware":{"memory":{}}})", "内存", "总容量", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"},"hardware":{"memory":{"physicallyInstalledBytes":8589934592}}})", "内存",
       "总容量", "8.0 GB", "collected"},
      {R"({"host":{"vendor":"v"}})", "硬盘", "硬盘数量", kNone, "unsupported"},
      {R"({"host":{"vendor":"v"},"diskInfo":[]})", "硬盘", "硬盘数量", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"},"hardware":{"disks":[]}})", "硬盘", "容量汇总", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"}})", "网卡", "网络标识", kNone, "unsupported"},
      {R"({"host":{"vendor":"v"},"networkInfo":[]})", "网卡", "网络标识", kNot, "not-collected"},
      {R"({"host":{"vendor":"v"},"hardware":{"networkAdapters":[]}})", "网卡", "网络标识", kNot,
       "not-collected"},
      {R"({"host":{"vendor":"v"},"networkInfo":[{"name":"eth"}]})", "网卡", "网络标识", "eth", "collected"},
      // Items of a list group are always applicable.
      {R"({"host":{"vendor":"v"},"hardware":{"monitors":[{}]}})", "显示器", "显示器1 序列号", kNot,
       "not-collected"},
      {R"({"host":{"vendor":"v"},"hardware":{"batteries":[{}]}})", "电池", "电池1 型号", kNot,
       "not-collected"},
      {R"({"host":{"vendor":"v"},"hardware":{"gpus":[{}]}})", "显卡", "显卡1 品牌", kNot, "not-collected"},
  };
  for (const auto& c : cases) {
    const auto rows = fieldRows(c.payload);
    const FieldRow* row = findRow(rows, c.group, c.name);
    ASSERT_TRUE(row) << c.payload << " " << c.name;
    EXPECT_EQ(row->value, c.value) << c.payload << " " << c.name;
    EXPECT_EQ(row->status, c.status) << c.payload << " " << c.name;
  }
}

TEST(NormalizerFieldRowTest, BasicRowsOnlyWhenPresentAndModelCodeOnlyWhenItDiffers) {
  struct Case {
    const char* payload;
    std::optional<std::string> modelCode;
  };
  // The 机型代号 row needs a model name in host.version and a different code, taken from host.model
  // and else from the mainboard model. Without a version the code itself becomes the model, so no
  // row appears. An equal code also gives no row.
  const Case cases[] = {
      {R"({"host":{"version":"Kestrio AirBook 14","model":"KA14-0042CD"}})", "KA14-0042CD"},
      {R"({"host":{"model":"KA14-0042CD"}})", std::nullopt},  // the model itself
      {R"({"host":{"version":"KA14","model":"KA14"}})", std::nullopt},
      {R"({"host":{"version":"Kestrio AirBook 14"},"mainboardInfo":{"model":"MB-1"}})", "MB-1"},
      {R"({"mainboardInfo":{"model":"MB-1"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valueOf(fieldRows(c.payload), "基础信息", "机型代号"), c.modelCode) << c.payload;
  }

  // The basic group lists only values that are present, so a vendor alone gives just the device
  // type and brand. The system name row is left out entirely when no name is found.
  const auto rows = fieldRows(R"({"host":{"vendor":"Norvale"}})");
  EXPECT_EQ(namesIn(rows, "基础信息"), (std::vector<std::string>{"设备类型", "品牌"}));
  EXPECT_FALSE(findRow(rows, "操作系统", "系统"));

  // The basic rows keep this fixed order whatever the payload order. MachineGuid reads systemInfo
  // before host.
  const auto full = fieldRows(R"({"host":{"computerName":"pc","vendor":"V","version":"M","serialNumber":"S",
    "uuid":"U","machineGuid":"G2"},"systemInfo":{"machineGuid":"G1"},"mainboardInfo":{"serialNumber":"MS"}})");
  EXPECT_EQ(namesIn(full, "基础信息"),
            (std::vector<std::string>{"设备类型", "设备名称", "品牌", "型号", "整机序列号", "主板序列号",
                                      "MachineGuid", "UUID"}));
  EXPECT_EQ(valueOf(full, "基础信息", "MachineGuid"), "G1");
}

TEST(NormalizerFieldRowTest, SystemRows) {
  // Without a build number the name stays "Windows 10 Pro". The current user reads systemInfo
  // before host, and the install time reads osInfo before host and is reformatted.
  const auto rows =
      fieldRows(R"({"host":{"vendor":"v","currentUser":"h","installDate":"2020-01-01T00:00:00Z"},
    "systemInfo":{"currentUser":"s"},"osInfo":{"name":"Windows 10 Pro","installDate":"2021-09-14T10:05:00Z"}})");
  EXPECT_EQ(valueOf(rows, "操作系统", "系统"), "Windows 10 Pro");
  EXPECT_EQ(valueOf(rows, "操作系统", "当前登录用户"), "s");
  EXPECT_EQ(valueOf(rows, "操作系统", "安装时间"), "2021-09-14 10:05:00");
}

TEST(NormalizerFieldRowTest, BatteryRows) {
  // Unlike other groups, batteries give no rows at all when the list is absent or empty.
  EXPECT_TRUE(namesIn(fieldRows(R"({"host":{"vendor":"v"}})"), "电池").empty());
  EXPECT_TRUE(namesIn(fieldRows(R"({"host":{"vendor":"v"},"batteryInfo":[]})"), "电池").empty());

  struct Case {
    const char* battery;
    std::optional<std::string> design;
    std::optional<std::string> full;
    std::optional<std::string> health;
    std::optional<std::string> wear;
  };
  // Health is full over design: 49020/57000 is 86.0% with 14.0% wear, and 30120/41990 is 71.7%
  // with 28.3% wear. A full charge above design caps at 100.0% and 0.0%. Relative capacities print
  // as bare numbers. A zero or missing design capacity gives the placeholder and drops the health
  // and wear rows.
  const Case cases[] = {
      {R"({"designCapacity":57000,"fullChargedCapacity":49020})", "57.0 Wh", "49.0 Wh", "86.0%", "14.0%"},
      {R"({"designCapacity":"41990","fullChargedCapacity":30120})", "42.0 Wh", "30.1 Wh", "71.7%", "28.3%"},
      {R"({"designCapacity":50000,"fullChargedCapacity":52000})", "50.0 Wh", "52.0 Wh", "100.0%", "0.0%"},
      {R"({"designCapacity":100,"fullChargedCapacity":87,"capacityRelative":true})", "100", "87", "87.0%",
       "13.0%"},
      {R"({"designCapacity":0,"fullChargedCapacity":49020})", "未采集到", "49.0 Wh", std::nullopt,
       std::nullopt},
      {R"({"fullChargedCapacity":49020})", "未采集到", "49.0 Wh", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rows = fieldRows(std::string(R"({"host":{"vendor":"v"},"batteryInfo":[)") + c.battery + "]}");
    EXPECT_EQ(valueOf(rows, "电池", "电池1 设计容量"), c.design) << c.battery;
    EXPECT_EQ(valueOf(rows, "电池", "电池1 当前可充电容量"), c.full) << c.battery;
    EXPECT_EQ(valueOf(rows, "电池", "电池1 健康度百分比"), c.health) << c.battery;
    EXPECT_EQ(valueOf(rows, "电池", "电池1 健康度损耗"), c.wear) << c.battery;
  }

  // uniqueId serves as the battery serial number, and cycleCount is printed as is.
  const auto rows = fieldRows(
      R"({"host":{"vendor":"v"},"batteryInfo":[{"model":"KB","manufacturer":"Sunvolt","uniqueId":"U1","cycleCount":7}]})");
  EXPECT_EQ(valueOf(rows, "电池", "电池1 序列号"), "U1");
  EXPECT_EQ(valueOf(rows, "电池", "电池1 循环次数"), "7");
}

TEST(NormalizerFieldRowTest, EnvelopeRowsComeLastAndOnlyWhenPresent) {
  const auto rows = fieldRows(
      R"({"collectorVersion":"3.4.1","runtimeVersion":"rt","failureReasonCode":"E1","capabilities":["a"],)"
      R"("collectedAt":"2025-03-18T02:15:40Z","payload":{"host":{"vendor":"v"}}})");
  // The envelope group always comes last. Rules version, capabilities and collection time appear
  // even for a bare payload because the defaults fill them; the other envelope rows need a value.
  EXPECT_EQ(groupsOf(rows).back(), "采集");
  EXPECT_EQ(namesIn(rows, "采集"), (std::vector<std::string>{"采集器版本", "采集内核版本", "规则版本",
                                                             "能力声明", "失败原因码", "采集时间"}));
  EXPECT_EQ(valueOf(rows, "采集", "能力声明"), R"(["a"])");
  EXPECT_EQ(valueOf(rows, "采集", "规则版本"), "rules-2025.1");

  const auto bare = fieldRows(R"({"host":{"vendor":"v"}})");
  EXPECT_EQ(namesIn(bare, "采集"), (std::vector<std::string>{"规则版本", "能力声明", "采集时间"}));
}

TEST(NormalizerFieldRowTest, RowsInCatalogueOrder) {
  // The payload lists sections in a scrambled order, yet the groups come out in catalogue order.
  // Module data alone still brings out both 内存 and 内存条.
  const auto rows =
      fieldRows(R"({"payload":{"host":{"vendor":"v"},"batteryInfo":[{}],"hardware":{"gpus":[{}]},
    "cpuInfo":[{}],"graphicsInfo":{"displays":[{}]},"diskInfo":[{}],"ramInfo":{"modules":[{}]},"networkInfo":[{}]}})");
  EXPECT_EQ(groupsOf(rows), (std::vector<std::string>{"基础信息", "操作系统", "主板", "CPU", "内存", "内存条",
                                                      "硬盘", "网卡", "显卡", "显示器", "电池", "采集"}));
}

// Comparison rows have no envelope group, and the basic group lists only what is present. Every
// other missing value is the placeholder, even where field rows would say "unsupported" or omit
// the row: adapter state, and battery health with a zero design capacity.
TEST(NormalizerComparisonTest, PlaceholdersAndNoEnvelopeGroup) {
  const std::string payload = R"({"host":{"vendor":"v"},"diskInfo":[{"vendor":"d"}],
    "batteryInfo":[{"designCapacity":0}],"networkInfo":[{"mac":"m"}]})";
  const auto rows = buildComparisonRows(parse(payload));
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const ComparisonRow& r) { return r.group == "采集"; }),
            0);
  // The basic group lists only what is there.
  EXPECT_EQ(comparedValue(rows, "基础信息", "品牌"), "v");
  EXPECT_FALSE(comparedValue(rows, "基础信息", "设备名称"));
  // Every other missing value reads as not collected, whatever the device has.
  EXPECT_EQ(comparedValue(rows, "主板", "品牌"), "未采集到");
  EXPECT_EQ(comparedValue(rows, "操作系统", "系统"), "未采集到");
  EXPECT_EQ(comparedValue(rows, "硬盘", "硬盘1 固件"), "未采集到");
  EXPECT_EQ(comparedValue(rows, "网卡", "网卡1 状态"), "未采集到");
  EXPECT_EQ(comparedValue(rows, "电池", "电池1 健康度百分比"), "未采集到");
  EXPECT_EQ(comparedValue(rows, "网卡", "网卡1 MAC"), "m");

  // The text overload parses the payload and must produce the same rows. Unparseable text is
  // treated like an empty object.
  const auto fromText = buildComparisonRows(std::string_view(payload));
  ASSERT_EQ(fromText.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(fromText[i].name, rows[i].name);
    EXPECT_EQ(fromText[i].value, rows[i].value);
  }

  const auto broken = buildComparisonRows(std::string_view("{not json"));
  const auto empty = buildComparisonRows(parse("{}"));
  ASSERT_EQ(broken.size(), empty.size());
  // An empty payload still yields these six groups. The list-only groups for CPU, modules, GPUs,
  // displays and batteries have no items and so disappear.
  EXPECT_EQ(groupsOf(empty),
            (std::vector<std::string>{"基础信息", "操作系统", "主板", "内存", "硬盘", "网卡"}));
  EXPECT_EQ(comparedValue(empty, "基础信息", "设备类型"), "台式电脑");
}

// --- device key
// ---------------------------------------------------------------------------------------------

TEST(NormalizerDeviceKeyTest, GivenKeyIdentityPartsOrWholeText) {
  // A given deviceKey wins, trimmed, and a number becomes its text. derivedDeviceKey ignores it
  // and derives from the rest of the payload.
  const auto keyOf = [](const std::string& text) {
    const Json payload = parse(text);
    return collection::deviceKeyOf(payload, text, collection::summarizePayload(payload));
  };
  // The derived key is the prefix plus the first 16 hex digits of the SHA-256 of the identity
  // text: 11 + 16 = 27 characters, as checked at the end.
  const auto hashed = [](const std::string& identity) {
    return "zazidarore-" + platform::sha256Hex(identity).substr(0, 16);
  };

  EXPECT_EQ(keyOf(R"({"deviceKey":"  my-key ","systemInfo":{"machineGuid":"g"}})"), "my-key");
  EXPECT_EQ(keyOf(R"({"deviceKey":12345})"), "12345");
  // The derived key ignores a given one: the same as for the payload without it.
  const auto derived = [](const std::string& text) {
    const Json payload = parse(text);
    return collection::derivedDeviceKey(payload, text, collection::summarizePayload(payload));
  };
  EXPECT_EQ(derived(R"({"deviceKey":"my-key","systemInfo":{"machineGuid":"g"},"hostname":"pc"})"),
            keyOf(R"({"systemInfo":{"machineGuid":"g"},"hostname":"pc"})"));

  struct Case {
    const char* payload;
    const char* identity;
  };
  // The identity joins the non-blank trimmed parts with "|" in this order: machine GUID, system
  // serial, mainboard serial and serialNumber, each disk's serial variants, adapter MACs, then
  // host name. A blank deviceKey is ignored. host.serialNumber is not a part, so the fourth case
  // keys only on the trimmed mainboard serial.
  const Case cases[] = {
      {R"({"deviceKey":" ","systemInfo":{"machineGuid":"G","serialNumber":"SS","hostname":"pc"},)"
       R"("mainboardInfo":{"serial":"MB1","serialNumber":"MB2"},)"
       R"("diskInfo":[{"serialNum":"D1","serialNumber":"D2","serial":"D3"},{"serial":"D4"}],)"
       R"("networkInfo":[{"mac":"M1"},{"ip4":"x"},{"mac":"M2"}]})",
       "G|SS|MB1|MB2|D1|D2|D3|D4|M1|M2|pc"},
      {R"({"systemInfo":{"machineGuid":"  "},"host":{"computerName":"pc"}})", "pc"},
      {R"({"hardware":{"disks":[{"serialNumber":"D9"}]},"hostname":"pc"})", "D9|pc"},
      {R"({"host":{"serialNumber":"S-not-a-part"},"mainboardInfo":{"serialNumber":" MB "}})", "MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyOf(c.payload), hashed(c.identity)) << c.payload;

  // Without any identity part the whole text decides: stable for the same text, new for another.
  const std::string keyless = R"({"host":{"vendor":"v"}})";
  EXPECT_EQ(keyOf(keyless), hashed(keyless));
  EXPECT_EQ(keyOf(keyless), keyOf(keyless));
  EXPECT_NE(keyOf(keyless), keyOf(R"({"host":{"vendor":"w"}})"));
  EXPECT_EQ(keyOf(keyless).size(), 27u);
}

// --- components and displays
// --------------------------------------------------------------------------------

TEST(NormalizerComponentTest, OneEntryPerDescribedComponentInOrder) {
  // The entry types come out in a fixed order. The second CPU and the second adapter describe
  // nothing usable, so they produce no entries, which leaves seven.
  const Json payload = parse(R"({
    "host":{"vendor":"HostVendor","version":"Host Model","model":"code"},
    "cpuInfo":[{"vendor":"Corvex","name":"Vela 7","maxSpeedMHz":3300},{"socket":"empty"}],
    "ramInfo":{"modules":[{"manufacturer":"Helmark","model":"M","serialNumber":"S","capacityBytes":"17179869184",
                           "speedMHz":3200,"memoryType":"DDR4"}]},
    "diskInfo":[{"vendor":"Quellon","name":"Q","serial":"DS","total":2000398934016,"busType":"NVMe",
                 "mediaType":"SSD"}],
    "networkInfo":[{"ifType":"wireless","name":"wlan","mac":"AA:BB"},{"ip4":"10.0.0.2"}],
    "graphicsInfo":{"controllers":[{"deviceString":"Lumetra","memoryBytes":8589934592}],
                    "displays":[{"brand":"B","manufacturerName":"MN","hardwareId":"H","model":"X",
                                 "serialNumber":"DSN","connectionType":"HDMI"}]}
  })");
  const auto entries = collection::componentsOf(payload);
  std::vector<std::string> types;
  for (const auto& e : entries) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"mainboard", "cpu", "memory_module", "disk", "network_adapter",
                                             "gpu", "monitor"}));

  // Without mainboardInfo the board falls back to the host vendor, with host.version as its model.
  // No section backs it, so its metadata is "{}".
  const ComponentEntry& board = entries[0];
  EXPECT_EQ(board.vendor, "HostVendor");
  EXPECT_EQ(board.model, "Host Model");
  EXPECT_FALSE(board.serialNumber);
  EXPECT_EQ(board.metadataJson, "{}");

  const ComponentEntry& cpu = entries[1];
  EXPECT_EQ(cpu.vendor, "Corvex");
  EXPECT_EQ(cpu.model, "Vela 7");
  EXPECT_EQ(cpu.speedText, "3300 MHz");
  // Metadata is the source item re-serialized compactly in its own key order. Speed comes from
  // maxSpeedMHz as "3300 MHz".
  EXPECT_EQ(cpu.metadataJson, R"({"vendor":"Corvex","name":"Vela 7","maxSpeedMHz":3300})");

  const ComponentEntry& module = entries[2];
  EXPECT_EQ(module.model, "M");
  EXPECT_EQ(module.serialNumber, "S");
  // A capacity given as text is parsed into bytes, and memoryType becomes the physical type.
  EXPECT_EQ(module.capacityBytes, 17179869184);
  EXPECT_EQ(module.speedText, "3200 MHz");
  EXPECT_EQ(module.physicalType, "DDR4");
  EXPECT_FALSE(module.interfaceType);

  const ComponentEntry& disk = entries[3];
  EXPECT_EQ(disk.model, "Q");
  EXPECT_EQ(disk.serialNumber, "DS");
  EXPECT_EQ(disk.capacityBytes, 2000398934016);  // above 2^32
  EXPECT_EQ(disk.interfaceType, "NVMe");
  EXPECT_EQ(disk.physicalType, "SSD");

  // The adapter's name is its model and its MAC its serial, and ifType is translated like the
  // field row's type.
  const ComponentEntry& adapter = entries[4];
  EXPECT_EQ(adapter.model, "wlan");
  EXPECT_EQ(adapter.serialNumber, "AA:BB");
  EXPECT_EQ(adapter.interfaceType, "无线网卡");

  EXPECT_EQ(entries[5].model, "Lumetra");
  EXPECT_EQ(entries[5].capacityBytes, 8589934592);

  // The monitor vendor prefers manufacturerName over brand, and its model prefers model over
  // hardwareId, unlike the display field rows.
  const ComponentEntry& monitor = entries[6];
  EXPECT_EQ(monitor.vendor, "MN");
  EXPECT_EQ(monitor.model, "X");
  EXPECT_EQ(monitor.serialNumber, "DSN");
  EXPECT_EQ(monitor.interfaceType, "HDMI");

  for (const auto& e : entries) {
    EXPECT_FALSE(e.filtered) << e.type;
    EXPECT_FALSE(e.filterReason) << e.type;
  }
}

TEST(NormalizerComponentTest, MainboardPrefersItsOwnSectionAndIsSkippedWhenEmpty) {
  // mainboardInfo replaces the host values wholesale, metadata included. A host model alone still
  // makes a board. A board section with only a version describes nothing and is skipped.
  const auto own = collection::componentsOf(parse(
      R"({"host":{"vendor":"H","model":"HM"},"mainboardInfo":{"vendor":"MB","model":"MM","serialNumber":"MS"}})"));
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].vendor, "MB");
  EXPECT_EQ(own[0].model, "MM");
  EXPECT_EQ(own[0].serialNumber, "MS");
  EXPECT_EQ(own[0].metadataJson, R"({"vendor":"MB","model":"MM","serialNumber":"MS"})");

  const auto onlyHostModel = collection::componentsOf(parse(R"({"host":{"model":"HM"}})"));
  ASSERT_EQ(onlyHostModel.size(), 1u);
  EXPECT_EQ(onlyHostModel[0].model, "HM");

  EXPECT_TRUE(collection::componentsOf(parse(R"({"mainboardInfo":{"version":"1.0"}})")).empty());
  EXPECT_TRUE(collection::componentsOf(parse("{}")).empty());
}

TEST(NormalizerComponentTest, FilteredVirtualDevicesFollowWithTheirReasons) {
  // Filtered entries follow the kept ones in the order network adapters, GPUs, monitors, disks.
  // Each reason comes from filterReason or reason, else a default for its list. An empty item is
  // still kept, and unknown lists are ignored.
  const auto entries = collection::componentsOf(parse(R"({
    "networkInfo":[{"mac":"real"}],
    "filters":{
      "virtualDisks":[{"model":"VHD","sizeBytes":137438953472}],
      "virtualNetworkAdapters":[{"description":"vSwitch","mac":"02:00","filterReason":"虚拟交换机"},
                                {"name":"vpn","reason":"VPN"},{}],
      "virtualGpus":[{"deviceName":"Remote"}],
      "virtualMonitors":[{"brandCode":"RSD","hardwareId":"MONITOR\\RSD0001"}],
      "unknownList":[{"model":"ignored"}]
    }})"));
  struct Expected {
    const char* type;
    bool filtered;
    std::optional<std::string> model;
    std::optional<std::string> reason;
  };
  const Expected expected[] = {
      {"network_adapter", false, std::nullopt, std::nullopt},
      {"network_adapter", true, "vSwitch", "虚拟交换机"},
      {"network_adapter", true, "vpn", "VPN"},
      {"network_adapter", true, std::nullopt, "虚拟网卡"},  // kept although it names nothing
      {"gpu", true, "Remote", "虚拟显卡"},
      {"monitor", true, "MONITOR\\RSD0001", "虚拟显示器"},
      {"disk", true, "VHD", "虚拟磁盘"},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].type, expected[i].type) << i;
    EXPECT_EQ(entries[i].filtered, expected[i].filtered) << i;
    EXPECT_EQ(entries[i].model, expected[i].model) << i;
    EXPECT_EQ(entries[i].filterReason, expected[i].reason) << i;
  }
  // A filtered adapter's MAC is its serial, an empty item has "{}" metadata, and a virtual
  // monitor's vendor comes from brandCode.
  EXPECT_EQ(entries[1].serialNumber, "02:00");
  EXPECT_EQ(entries[3].metadataJson, "{}");
  EXPECT_EQ(entries[5].vendor, "RSD");
}

TEST(NormalizerDisplayTest, EveryDisplayWithItsIdentity) {
  // The brand reads brand, then vendor, then brandCode, and manufacturerName is never used. The
  // model reads model, then hardwareId. Week and year accept numbers or digit strings, so "w7"
  // gives none. Only true or "true" marks a display internal; "yes" and 1 do not.
  const auto displays = collection::displaysOf(parse(R"({"graphicsInfo":{"displays":[
    {"isInternal":true,"manufacturerName":"MN","vendor":"V","brandCode":"BC","hardwareId":"H","serialNumber":"S1",
     "manufactureWeek":12,"manufactureYear":2023},
    {"isInternal":"true","brandCode":"BC","model":"M","hardwareId":"H","manufactureWeek":"7","manufactureYear":"2022"},
    {"isInternal":"yes","manufactureWeek":"w7"},
    {"isInternal":1,"brand":"B","vendor":"V"}
  ]}})"));
  struct Expected {
    std::optional<std::string> brand;
    std::optional<std::string> model;
    std::optional<std::string> serial;
    std::optional<std::int64_t> week;
    std::optional<std::int64_t> year;
    bool internal;
  };
  const Expected expected[] = {
      {"V", "H", "S1", 12, 2023, true},
      {"BC", "M", std::nullopt, 7, 2022, true},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
      {"B", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  ASSERT_EQ(displays.size(), std::size(expected));
  for (std::size_t i = 0; i < displays.size(); ++i) {
    EXPECT_EQ(displays[i].index, i);
    EXPECT_EQ(displays[i].brand, expected[i].brand) << i;
    EXPECT_EQ(displays[i].model, expected[i].model) << i;
    EXPECT_EQ(displays[i].serialNumber, expected[i].serial) << i;
    EXPECT_EQ(displays[i].manufactureWeek, expected[i].week) << i;
    EXPECT_EQ(displays[i].manufactureYear, expected[i].year) << i;
    EXPECT_EQ(displays[i].internal, expected[i].internal) << i;
  }
  // entryJson is the source item re-serialized compactly in its own key order.
  EXPECT_EQ(displays[2].entryJson, R"({"isInternal":"yes","manufactureWeek":"w7"})");

  // The older hardware.monitors list is read when the newer one is absent. A displays value that
  // is not a list gives no displays.
  const auto legacy = collection::displaysOf(parse(R"({"hardware":{"monitors":[{"model":"old"}]}})"));
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0].model, "old");
  EXPECT_TRUE(collection::displaysOf(parse(R"({"graphicsInfo":{"displays":"none"}})")).empty());
}

// --- sample reports
// -------------------------------------------------------------------------------------------

// What every sample report must satisfy: about a hundred rows, comparison rows agreeing with the field rows.
void expectConsistentReport(const CollectorReportRecord& r, const std::vector<FieldRow>& rows) {
  // Every sample must identify its device and yield 90 to 130 field rows. Comparison rows have
  // exactly one group fewer, the envelope group. Each other field row must read the same in
  // comparison rows when collected, and as the placeholder otherwise.
  EXPECT_TRUE(r.summary.identifiesDevice());
  EXPECT_GE(rows.size(), 90u);
  EXPECT_LE(rows.size(), 130u);
  const auto comparison = buildComparisonRows(r.payload);
  EXPECT_EQ(groupsOf(comparison).size() + 1, groupsOf(rows).size());
  for (const auto& row : rows) {
    if (row.group == "采集") continue;
    EXPECT_EQ(comparedValue(comparison, row.group, row.name),
              row.status == "collected" ? row.value : std::string("未采集到"))
        << row.name;
  }
  // Building from the received text must give as many comparison rows as building from the parsed
  // payload.
  EXPECT_EQ(buildComparisonRows(std::string_view(r.payloadText)).size(), comparison.size());
}

TEST(NormalizerFixtureTest, Desktop) {
  const auto r = report(fixture("desktop"));
  const auto rows = buildFieldRows(r);
  expectConsistentReport(r, rows);

  EXPECT_EQ(r.collectorVersion, "3.4.1");
  EXPECT_EQ(r.collectedAt, "2025-03-18T02:15:40Z");
  EXPECT_EQ(r.summary.deviceType, "台式电脑");
  EXPECT_EQ(r.summary.operatingSystem, "Microsoft Windows 11 Pro for Workstations 64-bit");
  EXPECT_EQ(r.summary.memory, "32.0 GB");
  EXPECT_EQ(r.summary.disk, "2 块 / 2.5 TB");
  // This sample has no battery section, so the 电池 group is absent from the field rows.
  EXPECT_EQ(groupsOf(rows), (std::vector<std::string>{"基础信息", "操作系统", "主板", "CPU", "内存", "内存条",
                                                      "硬盘", "网卡", "显卡", "显示器", "采集"}));
  struct Case {
    const char* group;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"基础信息", "机型代号", "NV-W7718"},
      {"CPU", "CPU1 基准频率", "2.10 GHz"},
      {"CPU", "CPU2 型号", "Corvex Stratos 4310 @ 2.10GHz"},
      {"内存条", "内存2 频率", "2933 MHz"},
      {"硬盘", "硬盘1 容量", "512 GB"},
      {"硬盘", "硬盘2 容量", "2 TB"},
      {"硬盘", "硬盘2 类型", "HDD"},
      {"网卡", "网卡1 IP", "10.20.31.142（DHCP）"},
      {"网卡", "网卡2 类型", "无线网卡"},
      {"网卡", "网卡3 IP", "192.168.50.12（固定IP）"},
      {"显卡", "显卡1 显存容量", "8.0 GB"},
      {"显示器", "显示器1 生产日期", "2023-W12"},
      {"显示器", "显示器2 尺寸", "23.8"},
      {"显示器", "显示器2 类型", "外接显示器"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueOf(rows, c.group, c.name), c.value) << c.name;

  const auto components = collection::componentsOf(r.payload);
  // Thirteen components and two displays, none filtered and both external.
  EXPECT_EQ(components.size(), 13u);
  EXPECT_TRUE(std::none_of(components.begin(), components.end(), [](const auto& c) { return c.filtered; }));
  const auto displays = collection::displaysOf(r.payload);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_FALSE(displays[0].internal);
  EXPECT_FALSE(displays[1].internal);
}

TEST(NormalizerFixtureTest, Laptop) {
  const auto r = report(fixture("laptop"));
  const auto rows = buildFieldRows(r);
  expectConsistentReport(r, rows);

  EXPECT_EQ(r.summary.deviceType, "笔记本电脑");
  EXPECT_EQ(r.summary.operatingSystem, "Windows 11 家庭版 中文版 64-bit");
  EXPECT_EQ(valueOf(rows, "基础信息", "机型代号"), "KA14-0042CD");
  EXPECT_EQ(valueOf(rows, "硬盘", "硬盘1 容量"), "1 TB");
  EXPECT_EQ(valueOf(rows, "显卡", "显卡1 显存容量"), "共享内存");
  EXPECT_EQ(valueOf(rows, "显示器", "显示器1 类型"), "内置显示器");
  EXPECT_EQ(valueOf(rows, "显示器", "显示器2 类型"), "外接显示器");
  EXPECT_EQ(valueOf(rows, "显示器", "显示器2 生产日期"), "2022-W45");
  EXPECT_EQ(valueOf(rows, "电池", "电池1 设计容量"), "57.0 Wh");
  EXPECT_EQ(valueOf(rows, "电池", "电池1 健康度百分比"), "86.0%");
  EXPECT_EQ(valueOf(rows, "电池", "电池1 健康度损耗"), "14.0%");
  EXPECT_EQ(valueOf(rows, "电池", "电池1 循环次数"), "213");

  const auto displays = collection::displaysOf(r.payload);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0].internal);
  // The internal panel has only a manufacturer name, which displaysOf never reads as a brand.
  EXPECT_FALSE(displays[0].brand);  // the panel reports only a manufacturer name
  EXPECT_FALSE(displays[1].internal);
  EXPECT_EQ(displays[1].brand, "Vistarel");
}

TEST(NormalizerFixtureTest, LegacyLayoutFallsBackToHardware) {
  const auto r = report(fixture("legacy"));
  const auto rows = buildFieldRows(r);
  expectConsistentReport(r, rows);

  EXPECT_EQ(r.summary.hostName, "SALES-LT-031");
  EXPECT_EQ(r.summary.deviceType, "笔记本电脑");  // from the model, no chassis type
  EXPECT_EQ(r.summary.operatingSystem, "Windows 10 Enterprise 64-bit");
  EXPECT_EQ(r.summary.disk, "2 块 / 1.3 TB");
  // The summary reads only ramInfo, while the field rows fall back to the older section and show
  // 16.0 GB.
  EXPECT_FALSE(r.summary.memory);  // the summary reads the newer memory section only
  struct Case {
    const char* group;
    const char* name;
    const char* value;
    const char* status;
  };
  const Case cases[] = {
      {"操作系统", "当前登录用户", "SALES\\wang.fang", "collected"},
      {"操作系统", "安装时间", "2021-09-14 10:05:00", "collected"},
      {"CPU", "型号", "Corvex Vela 5-1140 @ 2.40GHz", "collected"},
      {"CPU", "基准频率", "2.40 GHz", "collected"},
      {"内存", "总容量", "16.0 GB", "collected"},
      {"内存", "已用插槽", "2", "collected"},
      {"内存条", "内存1 容量", "8.0 GB", "collected"},
      {"内存条", "内存1 频率", "3200 MHz", "collected"},
      {"硬盘", "硬盘1 序列号", "21043F801234", "collected"},
      {"网卡", "网卡2 类型", "pan", "collected"},
      {"网卡", "网卡2 IP", "未采集到", "not-collected"},
      {"显卡", "显卡1 显存容量", "共享内存", "collected"},
      {"显示器", "显示器1 生产日期", "2020-W51", "collected"},
      {"电池", "电池1 序列号", "SV-3C42-0192", "collected"},
      {"电池", "电池1 健康度百分比", "71.7%", "collected"},
  };
  // Status is checked along with the value, so an adapter without an IP shows "not-collected" next
  // to its collected type.
  for (const auto& c : cases) {
    const FieldRow* row = findRow(rows, c.group, c.name);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->value, c.value) << c.name;
    EXPECT_EQ(row->status, c.status) << c.name;
  }
  EXPECT_EQ(collection::displaysOf(r.payload).size(), 2u);
  EXPECT_EQ(collection::componentsOf(r.payload).size(), 11u);
}

TEST(NormalizerFixtureTest, FilteredVirtualDevices) {
  const auto r = report(fixture("filtered"));
  expectConsistentReport(r, buildFieldRows(r));
  EXPECT_EQ(r.summary.deviceType, "台式电脑");

  const auto components = collection::componentsOf(r.payload);
  std::vector<std::string> reasons;
  std::size_t kept = 0;
  for (const auto& c : components) {
    if (c.filtered) {
      reasons.push_back(c.type + ":" + c.filterReason.value_or(""));
    } else {
      ++kept;
    }
  }
  // Twelve real components remain. The seven filtered ones follow the adapter, GPU, monitor, disk
  // order, each with the reason its list gives.
  EXPECT_EQ(kept, 12u);
  EXPECT_EQ(reasons,
            (std::vector<std::string>{"network_adapter:虚拟交换机网卡", "network_adapter:VPN 虚拟网卡",
                                      "network_adapter:虚拟网卡", "gpu:虚拟显卡", "monitor:虚拟显示器",
                                      "disk:虚拟磁盘", "disk:虚拟磁盘"}));
}

}  // namespace
