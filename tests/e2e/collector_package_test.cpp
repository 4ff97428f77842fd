// Collector publication, release readiness and the personal package downloads against the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json_shapes.h"
#include "support/signed_in_server.h"

namespace {

using testsupport::keysOf;
using testsupport::readText;
using testsupport::writeText;

// The base URL is not a loopback address, which keeps the URL readiness check passing.
constexpr const char* kBaseUrl = "http://assets.example.test:3018";

// Builds `size` bytes of `fill` with `M`, `Z` as the first two bytes and a NUL at `size / 2`
// (index 75000 for 150000), so the content also checks that embedded zero bytes survive copying.
// `size` must be at least 2.
std::string standIn(std::size_t size, char fill) {
  std::string bytes(size, fill);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  bytes[size / 2] = '\0';
  return bytes;
}

// The two files have different sizes and fill bytes, so their slices can be told apart inside a
// package.
const std::string kCollector = standIn(150000, 'c');
const std::string kLauncher = standIn(120000, 'l');

// Runs on the server root before start-up and places both template files under `collector/`.
void writeStandIns(const std::string& root) {
  std::filesystem::create_directories(root + "/collector");
  writeText(root + "/collector/zazidarore-collector.exe", kCollector);
  writeText(root + "/collector/zazidarore-collector-package-launcher.exe", kLauncher);
}

class CollectorPackageTest : public testsupport::SignedInServerTest {
 protected:
  // Passing `false` gives a null preparation, so the server starts with no collector files at all.
  explicit CollectorPackageTest(bool standIns = true)
      : SignedInServerTest(standIns ? PrepareRoot(writeStandIns) : nullptr) {}

  // Settings are written only after the base setup has signed in, and the helper stops if that
  // setup failed fatally.
  void SetUp() override {
    SignedInServerTest::SetUp();
    if (HasFatalFailure()) return;
    setSettings({{"publicBaseUrl", kBaseUrl}});
  }

  // Maps a path relative to the server root to its absolute path.
  std::string root(const std::string& relative) const { return server().root().file(relative); }
  void setSettings(const nlohmann::json& body) {
    const auto r = client().put("/api/settings", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Uses `EXPECT_EQ` rather than `ASSERT_EQ` because the helper returns a value. A failed status
  // still yields whatever `data` the body holds.
  nlohmann::ordered_json publication() {
    const auto r = client().get("/api/collector/publication");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
};

class NoCollectorTest : public CollectorPackageTest {
 protected:
  NoCollectorTest() : CollectorPackageTest(false) {}
};

TEST_F(CollectorPackageTest, BuildPublishesTheCollectorAndReportsIt) {
  const auto before = publication();
  EXPECT_EQ(before["exists"], false);
  EXPECT_EQ(before["published"], false);
  EXPECT_TRUE(before["fileName"].is_null());
  EXPECT_EQ(before["sizeBytes"], 0);
  EXPECT_EQ(before["organizationReadiness"]["status"], "ready");

  // The build copies the collector template to `collector/dodav.exe` byte for byte.
  const auto built = client().post("/api/collector/publication/build", "");
  ASSERT_EQ(built.status, 200) << built.body;
  EXPECT_EQ(readText(root("collector/dodav.exe")), kCollector);
  const auto status = built.json()["data"];
  EXPECT_EQ(keysOf(status),
            (std::vector<std::string>{"exists", "published", "fileName", "sizeBytes", "updatedAt",
                                      "collectorPath", "downloadUrl", "publishUrl", "currentBuildMode",
                                      "collectorVersion", "rulesVersion", "organizationReadiness",
                                      "kernelResolution", "capabilities"}));
  EXPECT_EQ(status["exists"], true);
  EXPECT_EQ(status["published"], true);
  EXPECT_EQ(status["fileName"], "dodav.exe");
  EXPECT_EQ(status["sizeBytes"], 150000);
  EXPECT_TRUE(status["updatedAt"].is_null());
  EXPECT_EQ(status["collectorPath"], root("collector/dodav.exe"));
  EXPECT_EQ(status["downloadUrl"], std::string(kBaseUrl) + "/release/collector-package.exe");
  EXPECT_EQ(status["publishUrl"], std::string(kBaseUrl) + "/release?token={token}");
  EXPECT_EQ(status["currentBuildMode"], "windows-collector");
  EXPECT_EQ(status["collectorVersion"], "1.0.0");
  EXPECT_EQ(status["rulesVersion"], "1.0.0");
  EXPECT_EQ(status["organizationReadiness"],
            nlohmann::ordered_json::parse(
                R"({"status":"ready","summary":"发布地址与数据存储已就绪","issues":[]})"));
  EXPECT_EQ(status["kernelResolution"],
            nlohmann::ordered_json::parse(R"({"status":"missing","package":null})"));
  EXPECT_EQ(status["capabilities"][0], "host");

  // 9.0.0 is inactive and is ignored. Of the two active packages 3.2.0 is chosen, as it is both
  // the higher version and the later activation.
  exec(
      "INSERT INTO runtime_packages (version, stored_file_name, original_file_name, status, activated_at) "
      "VALUES ('3.1.0', 'a.zip', 'a.zip', 'active', '2026-01-01T00:00:00Z'), "
      "('3.2.0', 'b.zip', 'b.zip', 'active', '2026-02-01T00:00:00Z'), "
      "('9.0.0', 'c.zip', 'c.zip', 'inactive', '2026-03-01T00:00:00Z')");
  EXPECT_EQ(publication()["kernelResolution"],
            nlohmann::ordered_json::parse(R"({"status":"ready","package":{"version":"3.2.0"}})"));

  // The shared download stays closed now that a collector is published.
  const auto shared = client().get("/download/dodav.exe");
  EXPECT_EQ(shared.status, 403);
  EXPECT_EQ(shared.json()["message"], "请先完成姓名匹配并领取专属采集包");
}

// With no template the build answers 409, but still returns the full status under `data`, and no
// published file is created.
TEST_F(NoCollectorTest, BuildWithoutASourceAnswers409WithTheReadinessIssues) {
  const auto r = client().post("/api/collector/publication/build", "");
  ASSERT_EQ(r.status, 409) << r.body;
  const auto body = r.json();
  EXPECT_EQ(keysOf(body), (std::vector<std::string>{"success", "data", "message"}));
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["message"], "采集包重建失败：采集器模板不存在");
  EXPECT_EQ(body["data"]["exists"], false);
  EXPECT_EQ(body["data"]["organizationReadiness"]["status"], "blocked");
  EXPECT_FALSE(std::filesystem::exists(root("collector/dodav.exe")));

  // A loopback base URL adds a second issue. The issues are joined with "；", with the URL issue
  // listed before the template issue.
  setSettings({{"publicBaseUrl", "http://localhost:3018"}});
  EXPECT_EQ(client().post("/api/collector/publication/build", "").json()["message"],
            "采集包重建失败：publicBaseUrl 仍指向本机回环地址；采集器模板不存在");
}

// The size threshold is shown with two files: exactly 100000 bytes does not count as published,
// while 100001 bytes does.
TEST_F(NoCollectorTest, APublishedCollectorCountsFromOneByteAboveOneHundredThousand) {
  const std::string published = root("collector/dodav.exe");
  writeText(published, std::string(100000, 'x'));
  auto status = publication();
  EXPECT_EQ(status["exists"], false);
  EXPECT_EQ(status["sizeBytes"], 0);
  EXPECT_EQ(client().get("/api/settings/release-readiness").json()["data"]["collectorTemplateOk"], false);

  const std::string content = standIn(100001, 'x');
  writeText(published, content);
  status = publication();
  EXPECT_EQ(status["exists"], true);
  EXPECT_EQ(status["sizeBytes"], 100001);

  // The published file is its own source: the build succeeds and leaves the very same file in place.
  struct stat before {};
  ASSERT_EQ(::stat(published.c_str(), &before), 0);
  const auto built = client().post("/api/collector/publication/build", "");
  EXPECT_EQ(built.status, 200) << built.body;
  struct stat after {};
  ASSERT_EQ(::stat(published.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readText(published), content);
}

TEST_F(CollectorPackageTest, ReadinessIsBlockedWhileTheBaseUrlIsLoopback) {
  auto r = client().get("/api/settings/release-readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"], nlohmann::ordered_json::parse(R"({"status":"ready","publicBaseUrlOk":true,
      "configFileOk":true,"sqliteOk":true,"collectorTemplateOk":true,"blockingMessage":""})"));

  // Even with a trailing slash, `localhost` is still treated as loopback. The blocking message
  // names all four checks, whichever of them failed.
  setSettings({{"publicBaseUrl", "http://localhost:3018/"}});
  r = client().get("/api/settings/release-readiness");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"], nlohmann::ordered_json::parse(R"({"status":"blocked","publicBaseUrlOk":false,
      "configFileOk":true,"sqliteOk":true,"collectorTemplateOk":true,
      "blockingMessage":"publicBaseUrl / 配置文件 / SQLite / 采集器模板 仍存在阻断项"})"));
  EXPECT_EQ(publication()["organizationReadiness"], nlohmann::ordered_json::parse(R"({"status":"blocked",
      "summary":"发布前仍存在阻断项","issues":["publicBaseUrl 仍指向本机回环地址"]})"));
}

// None of these routes answer without a session, and the unauthenticated build call must not
// publish anything.
TEST_F(CollectorPackageTest, RoutesNeedTheAdministratorSession) {
  const auto anonymous = server().newClient();
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/collector/publication"},
                                                        {"POST", "/api/collector/publication/build"},
                                                        {"GET", "/api/settings/release-readiness"}}) {
    EXPECT_EQ(anonymous.request(method, path).status, 401) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(root("collector/dodav.exe")));
}

// This is the self-service flow end to end: the name search yields a selection token, and each
// issue request returns the current release token for that person.
TEST_F(CollectorPackageTest, ADownloadedPackageMakesTheNextSelfServiceRequestSupersedeItsToken) {
  ASSERT_EQ(client().post("/api/collector/publication/build", "").status, 200);
  // Uses `EXPECT_EQ` rather than `ASSERT_EQ` because the lambda returns an id.
  const auto create = [&](const std::string& path, const nlohmann::json& body) {
    const auto r = client().post(path, body.dump());
    EXPECT_EQ(r.status, 201) << path << " -> " << r.body;
    return r.json()["data"]["id"].get<std::int64_t>();
  };
  const auto org = create("/api/org/companies", {{"name", "总部"}});
  const auto dept = create("/api/org/departments", {{"organizationId", org}, {"name", "信息部"}});
  create("/api/org/people",
         {{"organizationId", org}, {"primaryDepartmentId", dept}, {"name", "张三"}, {"employeeNo", "E01"}});
  const auto anonymous = server().newClient();
  const auto found = anonymous.post("/api/public/release/search-person", R"({"name":"张三"})");
  ASSERT_EQ(found.status, 200) << found.body;
  const std::string selection = found.json()["data"]["candidates"][0]["selectionToken"];
  const auto issue = [&] {
    const auto r = anonymous.post("/api/public/release/self-service-token",
                                  nlohmann::json({{"selectionToken", selection}}).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["data"]["token"].get<std::string>();
  };

  const std::string first = issue();
  const std::string base = "/api/public/release/" + first;
  ASSERT_EQ(anonymous.get(base + "/collector-config.json").status, 200);
  // Fetching only the configuration does not count as a download, so a second issue request
  // returns the same token.
  EXPECT_EQ(issue(), first);  // a configuration download is no download

  ASSERT_EQ(anonymous.get(base + "/collector-package.exe").status, 200);
  // After a package download, the next issue request supersedes the old token. The old token then
  // answers 410 and keeps its count of 1.
  const std::string second = issue();
  EXPECT_NE(second, first);
  EXPECT_EQ(anonymous.get(base + "/collector-package.exe").status, 410);
  const auto rows =
      server().query("SELECT status, download_count FROM release_tokens WHERE token = '" + first + "'");
  EXPECT_EQ(rows, (testsupport::Rows{{"superseded", "1"}}));
}

// A release token row as the self-service flow would have written it.
class PackageDownloadTest : public CollectorPackageTest {
 protected:
  // Inserts an active release token directly, with a far-future expiry and fixed creation time, so
  // the configuration's `issuedAt` and `expiresAt` are predictable.
  void SetUp() override {
    CollectorPackageTest::SetUp();
    exec(
        "INSERT INTO release_tokens (batch_id, organization_id, person_id, person_name, token, status, note, "
        "expires_at, created_at, updated_at) VALUES (0, 1, 1, '张三', '" +
        std::string(kToken) +
        "', 'active', 'public-self-service', '2099-01-01T00:00:00Z', '2026-03-01T08:00:00Z', "
        "'2026-03-01T08:00:00Z')");
  }
  // Returns an empty string if the token row is missing, so a vanished row fails the comparisons
  // instead of indexing an empty result.
  std::string downloads() const {
    const auto rows = server().query("SELECT download_count FROM release_tokens WHERE token = '" +
                                     std::string(kToken) + "'");
    return rows.empty() ? "" : rows[0][0];
  }
  static std::string path(const std::string& suffix) {
    return "/api/public/release/" + std::string(kToken) + suffix;
  }
  static constexpr const char* kToken = "eyJtb2RlIjoicHVibGljIn0.c2lnbmF0dXJl";
};

// Reads four bytes at offset `at`, least significant first: bytes `F0 49 02 00` give `0x000249F0`,
// which is 150000.
std::uint32_t littleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST_F(PackageDownloadTest, ThePackageCarriesTheTokensConfigurationBehindItsTrailer) {
  const auto anonymous = server().newClient();
  const auto config = anonymous.get(path("/collector-config.json"));
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(downloads(), "0");  // the configuration alone is no download
  const auto doc = nlohmann::ordered_json::parse(config.body);
  EXPECT_EQ(doc["releaseToken"], kToken);
  EXPECT_EQ(doc["releasePageUrl"], std::string(kBaseUrl) + "/release?token=" + kToken);
  EXPECT_EQ(doc["issuedAt"], "2026-03-01T08:00:00Z");
  EXPECT_EQ(doc["expiresAt"], "2099-01-01T00:00:00Z");
  // The configuration is pretty-printed with two-space indents, and `packageMode` is its first
  // key.
  EXPECT_EQ(config.body.rfind("{\n  \"packageMode\": \"online-release\",\n", 0), 0u) << config.body;

  // Nothing published yet: no package, and nothing counted.
  auto package = anonymous.get(path("/collector-package.exe"));
  // A missing published collector gives a plain-text 404 and leaves the count at 0.
  EXPECT_EQ(package.status, 404);
  EXPECT_EQ(package.body, "采集器文件不存在，请联系管理员重新构建发布包");
  EXPECT_EQ(package.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(downloads(), "0");

  ASSERT_EQ(client().post("/api/collector/publication/build", "").status, 200);
  package = anonymous.get(path("/collector-package.exe"));
  ASSERT_EQ(package.status, 200) << package.body.substr(0, 200);
  EXPECT_EQ(package.header("content-type"), "application/octet-stream");
  EXPECT_EQ(package.header("content-disposition"), "attachment; filename=\"zazidarore-collector-1.0.0.exe\"");
  EXPECT_EQ(downloads(), "1");

  const std::string& bytes = package.body;
  // The package is the launcher, then the collector, then the configuration, then a 31-byte
  // trailer: a 23-byte marker followed by two 32-bit lengths. Here that is 120000 + 150000 +
  // config size + 31 bytes.
  ASSERT_EQ(bytes.size(), kLauncher.size() + kCollector.size() + config.body.size() + 31);
  const std::string trailer = bytes.substr(bytes.size() - 31);
  EXPECT_EQ(trailer.substr(0, 23), "ZazidAroreCOLLECTORSFX1");
  // The trailer holds the collector length at offset 23 and the configuration length at offset 27,
  // which lets a reader locate both sections from the end of the file.
  EXPECT_EQ(littleEndian32(trailer, 23), kCollector.size());
  EXPECT_EQ(littleEndian32(trailer, 27), config.body.size());
  EXPECT_EQ(bytes.substr(bytes.size() - 31 - config.body.size(), config.body.size()), config.body);
  EXPECT_EQ(bytes.substr(kLauncher.size(), kCollector.size()), kCollector);
  EXPECT_EQ(bytes.substr(0, kLauncher.size()), kLauncher);

  // A counted download also stamps `last_downloaded_at`.
  const auto rows = server().query("SELECT last_downloaded_at IS NOT NULL FROM release_tokens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
}

TEST_F(PackageDownloadTest, FileNameComesFromTheTemplateVersionKeepingSafeCharacters) {
  ASSERT_EQ(client().post("/api/collector/publication/build", "").status, 200);
  // Space, slash and both quotes each become `_`, while letters, digits and dots are kept: `2.0
  // beta/"x"` becomes `2.0_beta__x_`.
  setSettings({{"templateVersion", "2.0 beta/\"x\""}});
  const auto package = server().newClient().get(path("/collector-package.exe"));
  ASSERT_EQ(package.status, 200);
  EXPECT_EQ(package.header("content-disposition"),
            "attachment; filename=\"zazidarore-collector-2.0_beta__x_.exe\"");
}

// The launcher is removed after a successful build, so this checks it is looked up on each
// download.
TEST_F(PackageDownloadTest, AMissingLauncherGivesNoPackageAndCountsNothing) {
  ASSERT_EQ(client().post("/api/collector/publication/build", "").status, 200);
  std::filesystem::remove(root("collector/zazidarore-collector-package-launcher.exe"));
  const auto package = server().newClient().get(path("/collector-package.exe"));
  EXPECT_EQ(package.status, 404);
  EXPECT_EQ(package.body, "专属采集包启动壳不存在，请联系管理员重新构建发布包");
  // The failed download leaves `download_count` at 0.
  EXPECT_EQ(downloads(), "0");
}

}  // namespace
