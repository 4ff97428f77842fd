// The personal package's bytes, the collector search and the publication copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "campaigns/collector_package.h"
#include "campaigns/package_format.h"
#include "campaigns/publication_files.h"
#include "campaigns/publication_readiness.h"
#include "core/paths.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

// renderCollectorConfig uses createdAt as issuedAt and puts the token string into the release page
// URL and into releaseToken.
campaigns::ReleaseToken sampleToken() {
  campaigns::ReleaseToken token;
  token.id = 7;
  token.token = "eyJtb2RlIjoi.c2ln-_";
  token.createdAt = "2026-03-01T08:00:00Z";
  token.expiresAt = "2026-03-02T08:00:00Z";
  return token;
}

// collectorCapabilities holds raw JSON text that the config embeds.
core::RuntimeConfig sampleConfig() {
  core::RuntimeConfig config;
  config.publicBaseUrl = "http://10.1.2.3:3018";
  config.collectorChannel = "rc";
  config.templateVersion = "1.4.0";
  config.collectorRulesVersion = "2.0.1";
  config.collectorCapabilities = R"(["host","cpu"])";
  return config;
}

// The expected text fixes the key order, the two-space indent and the final newline. Capabilities
// are written exactly as stored, with no space after the comma. Both URLs are built from
// publicBaseUrl, one with "/release?token=" plus the token and one with
// "/api/public/runtime/manifest".
TEST(CollectorConfigText, KeepsTheKeyOrderAndLayoutTheCollectorReads) {
  const std::string expected =
      "{\n"
      "  \"packageMode\": \"online-release\",\n"
      "  \"sourceType\": \"release-page\",\n"
      "  \"issuedAt\": \"2026-03-01T08:00:00Z\",\n"
      "  \"expiresAt\": \"2026-03-02T08:00:00Z\",\n"
      "  \"releasePageUrl\": \"http://10.1.2.3:3018/release?token=eyJtb2RlIjoi.c2ln-_\",\n"
      "  \"serverBaseUrl\": \"http://10.1.2.3:3018\",\n"
      "  \"collectorChannel\": \"rc\",\n"
      "  \"templateVersion\": \"1.4.0\",\n"
      "  \"rulesVersion\": \"2.0.1\",\n"
      "  \"capabilities\": [\"host\",\"cpu\"],\n"
      "  \"outputDir\": \"artifacts/collector-raw\",\n"
      "  \"runtimeVersion\": \"5.0.2\",\n"
      "  \"runtimeManifestUrl\": \"http://10.1.2.3:3018/api/public/runtime/manifest\",\n"
      "  \"releaseToken\": \"eyJtb2RlIjoi.c2ln-_\",\n"
      "  \"requiresHandshake\": true,\n"
      "  \"organizationId\": null,\n"
      "  \"departmentId\": null,\n"
      "  \"personId\": null,\n"
      "  \"manualPersonName\": \"\"\n"
      "}\n";
  EXPECT_EQ(campaigns::renderCollectorConfig(sampleToken(), sampleConfig(), "5.0.2"), expected);
}

// A missing expiry becomes null, and quotes, backslashes and newlines in the channel are escaped.
// Capabilities text that is not JSON becomes an empty array, and an empty runtime version stays
// "".
TEST(CollectorConfigText, StaysValidJsonForAwkwardValues) {
  campaigns::ReleaseToken token = sampleToken();
  token.expiresAt.reset();
  core::RuntimeConfig config = sampleConfig();
  config.collectorChannel = "beta \"2\"\\\n";
  config.collectorCapabilities = "not json";

  const std::string text = campaigns::renderCollectorConfig(token, config, "");
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << text;
  EXPECT_TRUE(doc["expiresAt"].is_null());
  EXPECT_EQ(doc["collectorChannel"], "beta \"2\"\\\n");
  EXPECT_EQ(doc["capabilities"], nlohmann::json::array());
  EXPECT_EQ(doc["runtimeVersion"], "");
}

// Builds the value from the highest byte down, so bytes 45 23 01 00 at offsets 0 to 3 read as
// 0x00012345.
std::uint32_t readLittleEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The package is the launcher, then the collector, then the configuration, then a 31-byte trailer.
// The trailer is a 23-byte marker followed by the collector length and the configuration length,
// each 4 bytes little-endian. Reading back from the end recovers each part exactly.
TEST(PackageTrailer, LetsALauncherCutThePartsBackOut) {
  const std::string launcher = "MZ-launcher";
  std::string collector(0x012345, 'c');  // every byte of the length differs, so byte order shows
  collector.front() = 'M';
  collector.back() = 'Z';
  const std::string configuration = "{\n  \"a\": 1\n}\n";

  const auto package = campaigns::assemblePackage(launcher, collector, configuration);
  ASSERT_TRUE(package.has_value());
  ASSERT_EQ(package->size(), launcher.size() + collector.size() + configuration.size() + 31);

  const std::string trailer = package->substr(package->size() - 31);
  EXPECT_EQ(trailer.substr(0, 23), "ZazidAroreCOLLECTORSFX1");
  EXPECT_EQ(trailer.substr(23, 4), std::string("\x45\x23\x01\x00", 4));
  const std::uint32_t collectorLength = readLittleEndian32(trailer, 23);
  const std::uint32_t configLength = readLittleEndian32(trailer, 27);
  EXPECT_EQ(collectorLength, collector.size());
  EXPECT_EQ(configLength, configuration.size());

  const std::size_t configStart = package->size() - 31 - configLength;
  const std::size_t collectorStart = configStart - collectorLength;
  EXPECT_EQ(package->substr(configStart, configLength), configuration);
  EXPECT_EQ(package->substr(collectorStart, collectorLength), collector);
  EXPECT_EQ(package->substr(0, collectorStart), launcher);
}

// If any one of the three parts is empty, no package is built.
TEST(PackageTrailer, RefusesToBuildFromAnEmptyPart) {
  struct Case {
    const char* launcher;
    const char* collector;
    const char* configuration;
  };
  const Case cases[] = {{"", "c", "{}"}, {"l", "", "{}"}, {"l", "c", ""}};
  for (const auto& c : cases) {
    EXPECT_FALSE(campaigns::assemblePackage(c.launcher, c.collector, c.configuration).has_value())
        << "launcher '" << c.launcher << "' collector '" << c.collector << "' configuration '"
        << c.configuration << "'";
  }
}

// Letters, digits, '.', '_' and '-' are kept, and every other character becomes one '_', including
// each non-ASCII character, the quote, CR and LF. Dots survive, so "../" becomes ".._", and an
// empty version becomes "unknown".
TEST(PackageFileName, KeepsOnlySafeCharacters) {
  struct Case {
    std::string version;
    std::string name;
  };
  const Case cases[] = {
      {"1.0.0", "zazidarore-collector-1.0.0.exe"},
      {"", "zazidarore-collector-unknown.exe"},
      {"2.0 beta", "zazidarore-collector-2.0_beta.exe"},
      {"../../etc/x", "zazidarore-collector-.._.._etc_x.exe"},
      {"v1\"\r\nSet-Cookie: a", "zazidarore-collector-v1___Set-Cookie__a.exe"},
      {"版本2", "zazidarore-collector-__2.exe"},
      {"a_b-C.9", "zazidarore-collector-a_b-C.9.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(campaigns::packageFileName(c.version), c.name) << c.version;
}

// The host is taken after any userinfo. It is loopback if it is localhost in any letter case, any
// 127.x.y.z address or [::1]. A name that merely starts with "127." or an address that contains
// 127 elsewhere is not loopback.
TEST(ReleaseReadiness, FlagsLoopbackBaseUrls) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:3018", true},
      {"http://LOCALHOST", true},
      {"http://127.0.0.1:3018", true},
      {"https://127.0.0.2/assets", true},
      {"http://[::1]:3018", true},
      {"http://user@127.1.1.1:80", true},
      {"http://10.0.0.5:3018", false},
      {"https://assets.example.com", false},
      {"http://127.example.com:3018", false},
      {"http://192.168.1.127:3018", false},
  };
  for (const auto& c : cases) EXPECT_EQ(campaigns::pointsAtLoopback(c.url), c.loopback) << c.url;
}

// The arguments are the base URL, then whether the config file, the SQLite file and the collector
// template exist. Issues are listed in that fixed order, and ready() holds only when every check
// passes.
TEST(ReleaseReadiness, ListsEveryFailingCheckInOrder) {
  const auto blocked = campaigns::assessReleaseReadiness("http://localhost:3018", false, false, false);
  EXPECT_FALSE(blocked.ready());
  EXPECT_FALSE(blocked.publicBaseUrlOk || blocked.configFileOk || blocked.sqliteOk ||
               blocked.collectorTemplateOk);
  EXPECT_EQ(blocked.issues, (std::vector<std::string>{"publicBaseUrl 仍指向本机回环地址", "配置文件不存在",
                                                      "SQLite 数据库文件不存在", "采集器模板不存在"}));

  const auto oneMissing = campaigns::assessReleaseReadiness("http://10.0.0.5:3018", true, false, true);
  EXPECT_EQ(oneMissing.issues, std::vector<std::string>{"SQLite 数据库文件不存在"});
  EXPECT_TRUE(oneMissing.publicBaseUrlOk && oneMissing.configFileOk && oneMissing.collectorTemplateOk);
  EXPECT_FALSE(oneMissing.sqliteOk);

  EXPECT_TRUE(campaigns::assessReleaseReadiness("http://10.0.0.5:3018", true, true, true).ready());
}

// An installation three levels below the temporary directory, so every searched place stays inside it.
class CollectorFilesTest : public ::testing::Test {
 protected:
  // Placing the root three levels down keeps the parent-relative candidates, such as a/artifacts,
  // inside the temporary directory.
  void SetUp() override {
    root_ = dir_.file("a/b/c/root");
    fs::create_directories(root_ + "/collector");
    core::setInstallRoot(root_);
  }

  std::string at(const std::string& relative) const { return dir_.file(relative); }
  static void writeSized(const std::string& path, std::size_t size, char fill = 'x') {
    fs::create_directories(fs::path(path).parent_path());
    writeText(path, std::string(size, fill));
  }
  // Lists the collector folder sorted by name, so the tests can show that no temporary file is
  // left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ + "/collector")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempDir dir_;
  std::string root_;
};

// A file counts only when it is larger than 100000 bytes. A directory at the published path is
// refused, and a symlink to a large file is accepted.
TEST_F(CollectorFilesTest, AnExecutableCountsFromOneByteAboveOneHundredThousand) {
  const std::string published = campaigns::publishedCollectorPath();
  EXPECT_EQ(published, root_ + "/collector/dodav.exe");

  EXPECT_FALSE(campaigns::collectorPublished());  // missing
  writeSized(published, 100000);
  EXPECT_FALSE(campaigns::collectorPublished());
  EXPECT_FALSE(campaigns::usableExecutableSize(published).has_value());
  writeSized(published, 100001);
  EXPECT_TRUE(campaigns::collectorPublished());
  EXPECT_EQ(campaigns::usableExecutableSize(published), 100001u);

  // A directory of that name is no collector; a link to a large file is.
  fs::remove(published);
  fs::create_directory(published);
  EXPECT_FALSE(campaigns::collectorPublished());
  fs::remove(published);
  writeSized(at("elsewhere.exe"), 200000);
  fs::create_symlink(at("elsewhere.exe"), published);
  EXPECT_TRUE(campaigns::collectorPublished());
}

// Candidates run from the root's own collector folder outward to a/artifacts/native/collector. The
// loop writes them from lowest priority to highest, so each new large file becomes the one found.
// A 100000-byte file at the same place is skipped.
TEST_F(CollectorFilesTest, SearchesTheCollectorSourceInOrderSkippingSmallFiles) {
  EXPECT_FALSE(campaigns::findCollectorSource().has_value());

  // From the last place to the first: each new file takes precedence over the ones before.
  const std::vector<std::string> places = {at("a/artifacts/native/collector/zazidarore-collector.exe"),
                                           at("a/artifacts/dodav.exe"),
                                           at("a/b/artifacts/dodav.exe"),
                                           at("a/b/c/collector/zazidarore-collector.exe"),
                                           root_ + "/collector/dodav.exe",
                                           root_ + "/collector/zazidarore-collector.exe"};
  EXPECT_EQ(campaigns::collectorSourceCandidates(root_),
            std::vector<std::string>(places.rbegin(), places.rend()));
  for (const auto& place : places) {
    writeSized(place, 100000);  // too small: still the one found before
    const auto before = campaigns::findCollectorSource();
    EXPECT_NE(before, place);
    writeSized(place, 100001);
    EXPECT_EQ(campaigns::findCollectorSource(), place);
  }
}

// The first large-enough candidate in order wins. places[0] is too small at 99 bytes, so places[2]
// is chosen over places[4].
TEST_F(CollectorFilesTest, SearchesThePackageLauncherInOrder) {
  const std::vector<std::string> places = {
      root_ + "/collector/zazidarore-collector-package-launcher.exe",
      at("a/b/c/collector/zazidarore-collector-package-launcher.exe"),
      at("a/b/artifacts/zazidarore-collector-package-launcher.exe"),
      at("a/artifacts/zazidarore-collector-package-launcher.exe"),
      at("a/artifacts/native/collector/zazidarore-collector-package-launcher.exe")};
  EXPECT_EQ(campaigns::packageLauncherCandidates(root_), places);
  writeSized(places[4], 150000);
  writeSized(places[2], 150000);
  writeSized(places[0], 99);
  EXPECT_EQ(campaigns::findPackageLauncher(), places[2]);
}

// When the source is the published file, directly or through a symlink, publishing reports
// AlreadyInPlace. The inode and the content are unchanged, so the file was not rewritten.
TEST_F(CollectorFilesTest, PublishingTheFileOntoItselfKeepsIt) {
  const std::string published = campaigns::publishedCollectorPath();
  const std::string content(120000, 'p');
  writeText(published, content);
  struct stat before {};
  ASSERT_EQ(::stat(published.c_str(), &before), 0);

  const auto source = campaigns::findCollectorSource();
  ASSERT_EQ(source, published);
  EXPECT_EQ(campaigns::publishCollectorFile(*source, published), campaigns::PublishResult::AlreadyInPlace);
  // The same file reached through another name is still the same file.
  fs::create_directories(at("a/b/c/collector"));
  fs::create_symlink(published, at("a/b/c/collector/zazidarore-collector.exe"));
  EXPECT_EQ(campaigns::publishCollectorFile(at("a/b/c/collector/zazidarore-collector.exe"), published),
            campaigns::PublishResult::AlreadyInPlace);

  struct stat after {};
  ASSERT_EQ(::stat(published.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readText(published), content);
}

// The copy replaces the old content byte for byte, embedded NUL included, and the folder holds
// only the two expected files afterwards.
TEST_F(CollectorFilesTest, PublishingCopiesTheSourceOverTheOldCollector) {
  const std::string published = campaigns::publishedCollectorPath();
  writeText(published, std::string(110000, 'o'));
  std::string fresh(130000, 'n');
  fresh[4242] = '\0';  // binary content survives
  writeText(root_ + "/collector/zazidarore-collector.exe", fresh);

  EXPECT_EQ(campaigns::publishCollectorFile(*campaigns::findCollectorSource(), published),
            campaigns::PublishResult::Copied);
  EXPECT_EQ(readText(published), fresh);
  EXPECT_EQ(leftovers(), (std::vector<std::string>{"dodav.exe", "zazidarore-collector.exe"}));
}

// Publishing recreates the missing collector folder before copying.
TEST_F(CollectorFilesTest, PublishingCreatesTheCollectorFolder) {
  fs::remove_all(root_ + "/collector");
  writeSized(at("a/b/c/collector/zazidarore-collector.exe"), 100500, 's');
  const std::string published = campaigns::publishedCollectorPath();
  EXPECT_EQ(campaigns::publishCollectorFile(*campaigns::findCollectorSource(), published),
            campaigns::PublishResult::Copied);
  EXPECT_EQ(readText(published), std::string(100500, 's'));
}

// Both failures throw runtime_error. The old published content survives, and no temporary file is
// left in the folder.
TEST_F(CollectorFilesTest, AFailedCopyLeavesThePublishedCollectorAsItWas) {
  const std::string published = campaigns::publishedCollectorPath();
  const std::string old(110000, 'o');
  writeText(published, old);

  // Reading a directory fails after the temporary file was created; a missing source fails at once.
  fs::create_directories(at("unreadable-source"));
  EXPECT_THROW(campaigns::publishCollectorFile(at("unreadable-source"), published), std::runtime_error);
  EXPECT_THROW(campaigns::publishCollectorFile(at("missing.exe"), published), std::runtime_error);

  EXPECT_EQ(readText(published), old);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"dodav.exe"});
}

}  // namespace
