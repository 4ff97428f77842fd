// Runtime packages against the real server: upload and its refusals, activation with the schema check,
// rollback, the catalogue sync, the public manifest with its signed form, and the archive download.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/json_shapes.h"
#include "support/signed_in_server.h"
#include "support/telemetry_receiver.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::keysOf;
using namespace std::string_literals;

constexpr const char* kBaseUrl = "http://kernel.example.test:3018";

// The empty archive: a ZIP of no entries is only its end-of-central-directory record.
const std::string kEmptyZip = "PK\x05\x06"s + std::string(18, '\0');

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64UrlDecode(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  const std::size_t padding = (4 - text.size() % 4) % 4;
  text.append(padding, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string base64UrlOf(const std::string& bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::string hmacSha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// A local-header ZIP of `size` bytes whose content varies, so a shifted or cut download shows.
std::string zipOfSize(std::size_t size) {
  std::string bytes = "PK\x03\x04"s;
  bytes.reserve(size);
  std::uint32_t state = 12345;
  while (bytes.size() < size) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<char>(state >> 24));
  }
  return bytes;
}

const testsupport::KeyList kPackageKeys = {"id",
                                           "version",
                                           "storedFileName",
                                           "originalFileName",
                                           "sizeBytes",
                                           "sha256",
                                           "status",
                                           "rolloutChannel",
                                           "rolloutPhase",
                                           "minimumCollectorVersion",
                                           "minimumSchemaVersion",
                                           "compatibilityMatrix",
                                           "migrationScript",
                                           "rollbackPackageId",
                                           "note",
                                           "activatedAt",
                                           "createdAt",
                                           "updatedAt",
                                           "isActive",
                                           "components",
                                           "downloadUrl",
                                           "manifestUrl"};

class RuntimePackagesTest : public testsupport::SignedInServerTest {
 protected:
  void SetUp() override {
    SignedInServerTest::SetUp();
    if (HasFatalFailure()) return;
    const auto r = client().put("/api/settings", Json{{"publicBaseUrl", kBaseUrl}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  std::string folder() const { return server().root().file("artifacts/runtime-packages"); }
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::HttpResult upload(const Json& body) {
    return client().post("/api/runtime/packages", body.dump());
  }
  // Uploads a package that must be stored; its JSON.
  Json uploaded(const std::string& version, const std::string& bytes = kEmptyZip,
                Json extra = Json::object()) {
    Json body = {
        {"version", version}, {"fileName", "kernel-" + version + ".zip"}, {"contentBase64", base64(bytes)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    const auto r = upload(body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json()["data"];
  }
  testsupport::HttpResult post(const std::string& path) { return client().post(path, ""); }
  Json packageList() {
    const auto r = client().get("/api/runtime/packages");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["data"];
  }
  std::string path(std::int64_t id, const std::string& action) {
    return "/api/runtime/packages/" + std::to_string(id) + "/" + action;
  }
};

TEST_F(RuntimePackagesTest, UploadStoresTheArchiveAndDescribesIt) {
  const std::string bytes = zipOfSize(4096);
  const Json p = uploaded("1.0.0-local", bytes,
                          {{"note", "  first kernel  "},
                           {"rolloutChannel", "beta"},
                           {"minimumCollectorVersion", " 2.1.0 "},
                           {"minimumSchemaVersion", 2026050501},
                           {"compatibilityMatrix", {{{"osFamily", "windows10"}}}},
                           {"migrationScript", {{"steps", 2}}}});
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(keysOf(p), kPackageKeys);
  const auto id = p["id"].get<std::int64_t>();
  EXPECT_EQ(p["version"], "1.0.0-local");
  EXPECT_EQ(p["originalFileName"], "kernel-1.0.0-local.zip");
  EXPECT_EQ(p["sizeBytes"], 4096);
  EXPECT_EQ(p["sha256"], sha256Hex(bytes));
  EXPECT_EQ(p["status"], "inactive");
  EXPECT_EQ(p["isActive"], false);
  EXPECT_EQ(p["rolloutChannel"], "beta");
  EXPECT_EQ(p["rolloutPhase"], "general");
  EXPECT_EQ(p["minimumCollectorVersion"], "2.1.0");
  EXPECT_EQ(p["minimumSchemaVersion"], 2026050501);
  EXPECT_EQ(p["compatibilityMatrix"], Json::parse(R"([{"osFamily":"windows10"}])"));
  EXPECT_EQ(p["migrationScript"], Json::parse(R"({"steps":2})"));
  EXPECT_TRUE(p["rollbackPackageId"].is_null());
  EXPECT_EQ(p["note"], "first kernel");
  EXPECT_TRUE(p["activatedAt"].is_null());
  EXPECT_EQ(p["components"], Json::parse(R"([{"name":"kernel-1.0.0-local.zip","kind":"archive","sha256":")" +
                                         sha256Hex(bytes) + R"(","sizeBytes":4096}])"));
  EXPECT_EQ(p["downloadUrl"],
            std::string(kBaseUrl) + "/api/public/runtime/packages/" + std::to_string(id) + "/download");
  EXPECT_EQ(p["manifestUrl"], std::string(kBaseUrl) + "/api/public/runtime/manifest");

  // The stored file: the version and a tick in its name, the exact bytes, owner-only.
  const std::string stored = p["storedFileName"];
  EXPECT_TRUE(stored.starts_with("runtime-1.0.0-local-") && stored.ends_with(".zip")) << stored;
  EXPECT_EQ(storedFiles(), std::vector<std::string>{stored});
  EXPECT_EQ(testsupport::readText(folder() + "/" + stored), bytes);
  struct stat info {};
  ASSERT_EQ(::stat((folder() + "/" + stored).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(one("SELECT size_bytes FROM runtime_packages WHERE id = " + std::to_string(id)), "4096");

  // Defaults: no note, stable and general, empty matrix and script.
  const Json bare = uploaded("1.0.1");
  EXPECT_TRUE(bare["note"].is_null());
  EXPECT_EQ(bare["rolloutChannel"], "stable");
  EXPECT_TRUE(bare["minimumCollectorVersion"].is_null());
  EXPECT_TRUE(bare["minimumSchemaVersion"].is_null());
  EXPECT_EQ(bare["compatibilityMatrix"], Json::array());
  EXPECT_EQ(bare["migrationScript"], Json::object());
  EXPECT_EQ(bare["sizeBytes"], 22);

  // Newest first while none is active.
  const Json list = packageList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["version"], "1.0.1");
  EXPECT_EQ(list[1], p);
}

TEST_F(RuntimePackagesTest, UploadRefusals) {
  uploaded("1.0.0");
  const std::string zip = base64(kEmptyZip);
  struct Case {
    Json body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{{"fileName", "a.zip"}, {"contentBase64", zip}}, 400, "runtime 版本、文件名、内容不能为空"},
      {{{"version", " "}, {"fileName", "a.zip"}, {"contentBase64", zip}},
       400,
       "runtime 版本、文件名、内容不能为空"},
      {{{"version", "2.0"}, {"contentBase64", zip}}, 400, "runtime 版本、文件名、内容不能为空"},
      {{{"version", "2.0"}, {"fileName", "a.zip"}}, 400, "runtime 版本、文件名、内容不能为空"},
      {{{"version", "2.0"}, {"fileName", "a.zip"}, {"contentBase64", 42}},
       400,
       "runtime 版本、文件名、内容不能为空"},
      {{{"version", "2.0"}, {"fileName", "A.ZIP"}, {"contentBase64", zip}},
       400,
       "当前首版 runtime 包仅支持 .zip 文件"},
      {{{"version", "2.0"}, {"fileName", "a.tar"}, {"contentBase64", zip}},
       400,
       "当前首版 runtime 包仅支持 .zip 文件"},
      {{{"version", "1.0.0"}, {"fileName", "a.zip"}, {"contentBase64", zip}}, 409, "该 runtime 版本已存在"},
      {{{"version", "2.0"}, {"fileName", "a.zip"}, {"contentBase64", "data:application/zip;base64,"}},
       400,
       "runtime 包内容不能为空"},
      {{{"version", "2.0"}, {"fileName", "a.zip"}, {"contentBase64", "not base64!"}},
       400,
       "runtime 包内容不能为空"},
      // A renamed executable is no ZIP archive.
      {{{"version", "2.0"}, {"fileName", "a.zip"}, {"contentBase64", base64("MZ\x90\x00 program"s)}},
       400,
       "当前首版 runtime 包仅支持 .zip 文件"},
      {{{"version", "2.0"}, {"fileName", "a.zip"}, {"contentBase64", zip}, {"minimumSchemaVersion", 1e30}},
       400,
       "数值超出允许范围: minimumSchemaVersion"},
  };
  for (const auto& c : cases) {
    const auto r = upload(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " -> " << r.body;
    EXPECT_EQ(r.json()["message"], c.message) << c.body.dump();
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM runtime_packages"), "1");
  EXPECT_EQ(storedFiles().size(), 1u);
  EXPECT_EQ(server().newClient().post("/api/runtime/packages", "{}").status, 401);
}

TEST_F(RuntimePackagesTest, ADataUrlIsStoredDecodedUnderASafeName) {
  const std::string bytes = zipOfSize(300);
  const Json p = uploaded("../../1.0 beta", "",
                          {{"contentBase64", "data:application/zip;base64," + base64(bytes)},
                           {"fileName", R"(kernel "beta".zip)"}});
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["version"], "../../1.0 beta");
  EXPECT_EQ(p["sha256"], sha256Hex(bytes));
  // The uploaded name is escaped inside the stored components text, so it stays JSON.
  EXPECT_EQ(p["originalFileName"], R"(kernel "beta".zip)");
  EXPECT_EQ(p["components"][0]["name"], R"(kernel "beta".zip)");
  const std::string stored = p["storedFileName"];
  EXPECT_TRUE(stored.starts_with("runtime-.._.._1.0_beta-")) << stored;
  EXPECT_EQ(storedFiles(), std::vector<std::string>{stored});
  EXPECT_EQ(testsupport::readText(folder() + "/" + stored), bytes);
}

TEST_F(RuntimePackagesTest, ActivationKeepsOneActiveAndRollbackReturnsToAnOlderOne) {
  const auto v1 = uploaded("1.0.0")["id"].get<std::int64_t>();
  const auto v2 = uploaded("2.0.0")["id"].get<std::int64_t>();

  auto r = post(path(v1, "activate"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json p = r.json()["data"];
  EXPECT_EQ(keysOf(p), kPackageKeys);
  EXPECT_EQ(p["status"], "active");
  EXPECT_EQ(p["isActive"], true);
  EXPECT_TRUE(p["activatedAt"].is_string());
  EXPECT_TRUE(p["rollbackPackageId"].is_null());

  r = post(path(v2, "activate"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["rollbackPackageId"], v1);
  EXPECT_EQ(one("SELECT group_concat(version) FROM runtime_packages WHERE status = 'active'"), "2.0.0");
  Json list = packageList();
  EXPECT_EQ(list[0]["version"], "2.0.0");
  EXPECT_EQ(list[1]["status"], "inactive");

  r = post(path(v1, "rollback"));
  ASSERT_EQ(r.status, 200) << r.body;
  p = r.json()["data"];
  EXPECT_EQ(p["id"], v1);
  EXPECT_EQ(p["isActive"], true);
  EXPECT_EQ(p["rollbackPackageId"], v2);
  EXPECT_EQ(one("SELECT group_concat(version) FROM runtime_packages WHERE status = 'active'"), "1.0.0");
  EXPECT_EQ(packageList()[0]["version"], "1.0.0");
  EXPECT_EQ(query("SELECT remote_version, action, status, message FROM runtime_sync_logs"),
            (testsupport::Rows{{"1.0.0", "rollback", "success", "已回滚并激活到 1.0.0"}}));

  // Activating the active package again names itself as its rollback package.
  r = post(path(v1, "activate"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["rollbackPackageId"], v1);

  for (const char* action : {"activate", "rollback"}) {
    r = post(path(999, action));
    EXPECT_EQ(r.status, 404) << action;
    EXPECT_EQ(r.json()["message"], "runtime 包不存在") << action;
  }
  EXPECT_EQ(server().newClient().post(path(v2, "activate"), "").status, 401);
}

TEST_F(RuntimePackagesTest, APackageNeedingANewerSchemaIsRefused) {
  const auto current =
      uploaded("1.0.0", kEmptyZip, {{"minimumSchemaVersion", 2026050501}})["id"].get<std::int64_t>();
  const auto newer =
      uploaded("2.0.0", kEmptyZip, {{"minimumSchemaVersion", 2026050502}})["id"].get<std::int64_t>();
  ASSERT_EQ(post(path(current, "activate")).status, 200);

  for (const char* action : {"activate", "rollback"}) {
    const auto r = post(path(newer, action));
    EXPECT_EQ(r.status, 409) << action << " " << r.body;
    EXPECT_EQ(r.json()["message"], "当前后端 schema 版本低于该 runtime 包要求，不能激活") << action;
  }
  // Nothing changed, and the refused rollback left no entry that claims it happened.
  EXPECT_EQ(one("SELECT group_concat(version) FROM runtime_packages WHERE status = 'active'"), "1.0.0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM runtime_sync_logs"), "0");
}

TEST_F(RuntimePackagesTest, SyncComparesTheCatalogueWithLocalVersions) {
  uploaded("1.0.0-local");
  const auto r = post("/api/runtime/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json data = r.json()["data"];
  EXPECT_EQ(keysOf(data), (testsupport::KeyList{"created", "skipped", "remoteCatalog", "syncLogs"}));
  EXPECT_EQ(data["created"], 1);
  EXPECT_EQ(data["skipped"], 1);
  const Json catalog = data["remoteCatalog"];
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(keysOf(catalog[0]), (testsupport::KeyList{"remoteId", "version", "channel", "status",
                                                      "description", "compatibility"}));
  EXPECT_EQ(catalog[0]["remoteId"], "zazidarore-kernel-stable-1.0.0");
  EXPECT_EQ(catalog[0]["status"], "latest");
  EXPECT_EQ(catalog[1]["version"], "1.1.0-commercial");
  EXPECT_EQ(catalog[1]["status"], "available");
  EXPECT_EQ(catalog[1]["description"], "商业交付候选版本，补充旧系统兼容矩阵和显示器资产化字段。");
  EXPECT_EQ(catalog[1]["compatibility"].size(), 5u);
  EXPECT_EQ(catalog[1]["compatibility"][4],
            Json::parse(R"({"osFamily":"windows11","bitness":"x64","support":"supported"})"));

  const Json logs = data["syncLogs"];
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(keysOf(logs[0]),
            (testsupport::KeyList{"id", "remoteVersion", "action", "status", "message", "createdAt"}));
  EXPECT_EQ(logs[0]["remoteVersion"], "1.1.0-commercial");
  EXPECT_EQ(logs[0]["status"], "success");
  EXPECT_EQ(logs[0]["message"], "已同步远端版本元数据，请上传对应 ZIP 包完成激活。");
  EXPECT_EQ(logs[1]["remoteVersion"], "1.0.0-local");
  EXPECT_EQ(logs[1]["action"], "sync");
  EXPECT_EQ(logs[1]["status"], "skipped");
  EXPECT_EQ(logs[1]["message"], "本地已存在同版本 runtime 包，跳过同步。");
  EXPECT_EQ(one("SELECT COUNT(*) FROM runtime_packages"), "1");

  const auto overview = client().get("/api/runtime/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const Json o = overview.json()["data"];
  EXPECT_EQ(keysOf(o),
            (testsupport::KeyList{"localPackages", "remoteCatalog", "syncLogs", "compatibilityMatrix"}));
  EXPECT_EQ(o["localPackages"], packageList());
  EXPECT_EQ(o["remoteCatalog"], catalog);
  EXPECT_EQ(o["syncLogs"], logs);
  EXPECT_EQ(o["compatibilityMatrix"], catalog[0]["compatibility"]);

  // The status counts ask the package feature: one package, none active, one entry that did not succeed.
  const Json health = client().get("/api/health").json();
  EXPECT_NE(health.dump().find(R"("runtimePackageCount":1)"), std::string::npos) << health.dump();
  EXPECT_NE(health.dump().find(R"("runtimeSyncFailureCount":1)"), std::string::npos) << health.dump();
}

TEST_F(RuntimePackagesTest, TheManifestNamesTheActivePackageAndItsSignatureVerifies) {
  auto r = server().newClient().get("/api/public/runtime/manifest");
  ASSERT_EQ(r.status, 200) << r.body;
  Json data = r.json()["data"];
  EXPECT_EQ(keysOf(data), (testsupport::KeyList{"version", "manifestUrl", "signedManifestUrl", "rulesVersion",
                                                "capabilities", "collectorChannel"}));
  EXPECT_EQ(data["version"], "1.0.0");  // the configured template version
  EXPECT_EQ(data["signedManifestUrl"], std::string(kBaseUrl) + "/api/public/runtime/manifest-signed");

  const std::string bytes = zipOfSize(1000);
  const Json p = uploaded("3.0.0", bytes, {{"minimumSchemaVersion", 7}});
  const auto id = p["id"].get<std::int64_t>();
  ASSERT_EQ(post(path(id, "activate")).status, 200);

  const auto anonymous = server().newClient();
  r = anonymous.get("/api/public/runtime/manifest");
  ASSERT_EQ(r.status, 200) << r.body;
  data = r.json()["data"];
  EXPECT_EQ(keysOf(data),
            (testsupport::KeyList{"version", "sha256", "fileName", "downloadUrl", "manifestUrl",
                                  "signedManifestUrl", "activatedAt", "rulesVersion", "collectorChannel",
                                  "rolloutChannel", "rolloutPhase", "minimumCollectorVersion",
                                  "minimumSchemaVersion", "compatibilityMatrix", "migrationScript",
                                  "rollbackPackageId", "capabilities", "components"}));
  EXPECT_EQ(data["version"], "3.0.0");
  EXPECT_EQ(data["sha256"], sha256Hex(bytes));
  EXPECT_EQ(data["fileName"], p["storedFileName"]);
  EXPECT_EQ(data["downloadUrl"], p["downloadUrl"]);
  EXPECT_EQ(data["minimumSchemaVersion"], 7);
  EXPECT_EQ(data["collectorChannel"], "rc");
  EXPECT_EQ(data["capabilities"][0], "host");
  EXPECT_EQ(data["components"], p["components"]);

  const auto s = anonymous.get("/api/public/runtime/manifest-signed");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_TRUE(s.body.starts_with(R"({"success":true,"algorithm":"HMAC-SHA256","encoding":"base64url",)"))
      << s.body;
  const Json signedManifest = s.json();
  EXPECT_EQ(keysOf(signedManifest),
            (testsupport::KeyList{"success", "algorithm", "encoding", "payload", "signature"}));
  const std::string payload = signedManifest["payload"];
  EXPECT_EQ(base64UrlDecode(payload), r.body);
  EXPECT_EQ(signedManifest["signature"], base64UrlOf(hmacSha256(sharedSecret(), payload)));
  EXPECT_NE(signedManifest["signature"], base64UrlOf(hmacSha256(sharedSecret() + "x", payload)));
}

TEST(RuntimeManifestWithoutSecret, TheSignedManifestIsRefused) {
  testsupport::E2eServer server([](const std::string& root) {
    testsupport::writeText(root + "/zazidarore.config.json",
                           Json{{"sharedSecret", ""}, {"adminPassword", "zamek"}}.dump(2));
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  const auto r = server.newClient().get("/api/public/runtime/manifest-signed");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"success":false,"message":"sharedSecret is not configured"})");
  EXPECT_EQ(server.newClient().get("/api/public/runtime/manifest").status, 200);
}

TEST_F(RuntimePackagesTest, TheDownloadStreamsTheStoredFile) {
  // Several MiB of archive travel as base64 inside one JSON body.
  const std::string bytes = zipOfSize(std::size_t{6} * 1024 * 1024 + 7);
  const Json p = uploaded("4.0.0", bytes);
  const auto id = p["id"].get<std::int64_t>();
  EXPECT_EQ(p["sizeBytes"], bytes.size());

  const auto anonymous = server().newClient();
  const std::string url = "/api/public/runtime/packages/" + std::to_string(id) + "/download";
  auto r = anonymous.get(url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"" + p["storedFileName"].get<std::string>() + "\"");
  EXPECT_EQ(r.body.size(), bytes.size());
  EXPECT_TRUE(r.body == bytes);

  for (const std::string& missing :
       {"/api/public/runtime/packages/999/download"s, "/api/public/runtime/packages/abc/download"s}) {
    r = anonymous.get(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.json()["message"], "runtime 包不存在") << missing;
  }
  // A row whose file is gone is as missing as no row.
  std::filesystem::remove(folder() + "/" + p["storedFileName"].get<std::string>());
  r = anonymous.get(url);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["message"], "runtime 包不存在");
}

// A sync entry that did not succeed is reported as a background-task event.
TEST(RuntimeSyncTelemetry, ASkippedVersionQueuesAWarning) {
  testsupport::TelemetryReceiver receiver;
  testsupport::E2eServer server([&](const std::string& root) {
    const Json config = {{"sharedSecret", "sync-telemetry-secret"},
                         {"adminPassword", "zamek"},
                         {"telemetryEndpoint", receiver.url()}};
    testsupport::writeText(root + "/zazidarore.config.json", config.dump(2));
  });
  ASSERT_TRUE(server.started()) << server.process().output();
  auto& client = server.client();
  ASSERT_FALSE(client.login().empty());
  const Json body = {{"version", "1.0.0-local"}, {"fileName", "k.zip"}, {"contentBase64", base64(kEmptyZip)}};
  ASSERT_EQ(client.post("/api/runtime/packages", body.dump()).status, 201);
  ASSERT_EQ(client.post("/api/runtime/sync", "").status, 200);

  std::vector<Json> events;
  ASSERT_TRUE(testsupport::waitFor([&] {
    events.clear();
    for (const auto& request : receiver.requests()) {
      const auto event = request.json();
      if (event.is_object() && event.value("serviceArea", Json()) == "runtime-sync") events.push_back(event);
    }
    return !events.empty();
  }));
  ASSERT_EQ(events.size(), 1u);  // the successful entry sends nothing
  EXPECT_EQ(events[0]["telemetryDomain"], "observability");
  EXPECT_EQ(events[0]["eventType"], "background-task");
  EXPECT_EQ(events[0]["serviceName"], "ZazidAroreNativeCoreService");
  EXPECT_EQ(events[0]["severity"], "warn");
  EXPECT_EQ(events[0]["outcome"], "warning");
  EXPECT_EQ(events[0]["message"], "本地已存在同版本 runtime 包，跳过同步。");
  EXPECT_EQ(events[0]["route"], "sync");
  EXPECT_EQ(events[0]["properties"]["remoteVersion"], "1.0.0-local");
  EXPECT_EQ(events[0]["properties"]["status"], "skipped");
}

}  // namespace
