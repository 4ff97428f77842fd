/*
 * Exercises the runtime configuration JSON and the native INI settings, both kept in a temporary
 * install root. The fixture calls core::setInstallRoot before every test, so loadRuntimeConfig,
 * saveRuntimeConfig and loadNativeIniSettings work only inside that folder. The tests cover
 * first-run defaults, per-field fallback for values that cannot be read, and ordered saves that
 * leave no temporary file. They also check secret redaction, INI path and port resolution, and
 * restoring the last good configuration. The remaining ones cover the size-and-time check that
 * skips rereading an unchanged file and the cleanup of interrupted writes.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/paths.h"
#include "platform/net.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using testsupport::readText;
using testsupport::writeText;

class ConfigTest : public ::testing::Test {
 protected:
  // The root must be set before any load; otherwise the config and INI paths would not resolve
  // inside dir_.
  void SetUp() override { core::setInstallRoot(dir_.path()); }
  std::string configPath() const { return dir_.file("zazidarore.config.json"); }
  std::string iniPath() const { return dir_.file("zazidarore-native.ini"); }
  testsupport::TempDir dir_;
};

TEST_F(ConfigTest, FirstRunWritesTheDefaultFileAndASecondLoadChangesNothing) {
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  const std::string text = readText(configPath());

  // The prefix "tavik-secret-" has 13 characters and the hex part has 48, which gives the 61
  // checked next.
  EXPECT_TRUE(std::regex_match(config.sharedSecret, std::regex("tavik-secret-[0-9a-f]{48}")));
  EXPECT_EQ(config.sharedSecret.size(), 61u);
  // The default address uses the machine's primary IPv4 address and the INI webPort.
  const std::string baseUrl =
      "http://" + platform::primaryIPv4() + ":" + std::to_string(core::currentNativeIniSettings().webPort);
  EXPECT_EQ(config.publicBaseUrl, baseUrl);
  EXPECT_FALSE(config.telemetryEnabled);  // no endpoint until an operator sets one
  EXPECT_EQ(config.adminUsername, "admin");
  EXPECT_EQ(config.adminPassword, "zamek");
  EXPECT_TRUE(config.adminPasswordMustChange);
  // Only the owner read and write bits may be set, because the file holds the shared secret and
  // admin password.
  EXPECT_EQ(std::filesystem::status(configPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The first run also stamps configCreatedAt into the INI file.
  EXPECT_NE(readText(iniPath()).find("configCreatedAt="), std::string::npos);

  // The file records telemetryEnabled as true, yet the loaded value above is false: on load the
  // empty endpoint decides, as the cases further down confirm.
  const std::string expected =
      "{\n"
      "  \"appPort\": 3018,\n"
      "  \"collectorListenHost\": \"0.0.0.0\",\n"
      "  \"collectorListenPort\": 3018,\n"
      "  \"sqlitePath\": \"./data/zazidarore.sqlite\",\n"
      "  \"sharedSecret\": \"" +
      config.sharedSecret +
      "\",\n"
      "  \"publicBaseUrl\": \"" +
      baseUrl +
      "\",\n"
      "  \"telemetryEndpoint\": \"\",\n"
      "  \"telemetryRegion\": \"\",\n"
      "  \"telemetryEnabled\": true,\n"
      "  \"templateVersion\": \"1.0.0\",\n"
      "  \"collectorRulesVersion\": \"1.0.0\",\n"
      "  \"collectorCapabilities\": [\"host\", \"os\", \"mainboard\", \"cpu\", \"memory\", \"disk\", "
      "\"network\", "
      "\"graphics\", \"display\", \"battery\"],\n"
      "  \"collectorChannel\": \"rc\",\n"
      "  \"backupEnabled\": true,\n"
      "  \"backupIntervalHours\": 6,\n"
      "  \"backupRetentionCount\": 14,\n"
      "  \"snapshotLayerRetentionDays\": 30,\n"
      "  \"reportBodyRetentionDays\": 30,\n"
      "  \"adminUsername\": \"admin\",\n"
      "  \"adminPassword\": \"zamek\",\n"
      "  \"adminPasswordMustChange\": true\n"
      "}\n";
  EXPECT_EQ(text, expected);

  // A second load must leave the text byte for byte and reuse the generated secret instead of
  // making a new one.
  const core::RuntimeConfig again = core::loadRuntimeConfig();
  EXPECT_EQ(readText(configPath()), text);
  EXPECT_EQ(again.sharedSecret, config.sharedSecret);
}

// The old shipped secret is rewritten only together with collectorChannel rc; the rewrite also
// resets appPort to 3018 and saves the new secret to disk.
TEST_F(ConfigTest, OldShippedDefaultsAreRewrittenOnlyWhenBothMarkersAreThere) {
  writeText(configPath(),
            R"({"sharedSecret": "pnjkftrdfm-alsri-uarxta", "collectorChannel": "rc", "appPort": 4100})");
  const auto rewritten = core::loadRuntimeConfig();
  EXPECT_TRUE(std::regex_match(rewritten.sharedSecret, std::regex("tavik-secret-[0-9a-f]{48}")));
  EXPECT_EQ(rewritten.appPort, 3018u);
  EXPECT_NE(readText(configPath()).find(rewritten.sharedSecret), std::string::npos);

  // With channel beta the same secret is kept and the file stays exactly as written.
  const std::string kept = R"({"sharedSecret": "pnjkftrdfm-alsri-uarxta", "collectorChannel": "beta"})";
  writeText(configPath(), kept);
  EXPECT_EQ(core::loadRuntimeConfig().sharedSecret, "pnjkftrdfm-alsri-uarxta");
  EXPECT_EQ(readText(configPath()), kept);
}

// A bad value falls back to its own default without disturbing the others. Zero, negative, string,
// oversized and fractional ports all give 3018. An empty host, a non-string name and a non-array
// capability list keep their defaults. A valid array is stored as compact JSON text.
TEST_F(ConfigTest, ValuesThatCannotBeReadKeepTheirDefaults) {
  struct Case {
    const char* json;
    std::function<void(const core::RuntimeConfig&)> check;
  };
  const Case cases[] = {
      {R"({"appPort": 0})", [](auto& c) { EXPECT_EQ(c.appPort, 3018u); }},
      {R"({"appPort": -5})", [](auto& c) { EXPECT_EQ(c.appPort, 3018u); }},
      {R"({"appPort": "4000"})", [](auto& c) { EXPECT_EQ(c.appPort, 3018u); }},
      {R"({"appPort": 99999999999})", [](auto& c) { EXPECT_EQ(c.appPort, 3018u); }},
      {R"({"appPort": 4.5})", [](auto& c) { EXPECT_EQ(c.appPort, 3018u); }},
      {R"({"appPort": 4000,"backupRetentionCount":3})",
       [](auto& c) {
         EXPECT_EQ(c.appPort, 4000u);
         EXPECT_EQ(c.backupRetentionCount, 3u);
       }},
      {R"({"collectorListenHost": ""})", [](auto& c) { EXPECT_EQ(c.collectorListenHost, "0.0.0.0"); }},
      {R"({"adminUsername": 5})", [](auto& c) { EXPECT_EQ(c.adminUsername, "admin"); }},
      {R"({"adminUsername": "ops\u00e9"})", [](auto& c) { EXPECT_EQ(c.adminUsername, "ops\xC3\xA9"); }},
      {R"({"collectorCapabilities": "host"})",
       [](auto& c) { EXPECT_EQ(c.collectorCapabilities, core::RuntimeConfig{}.collectorCapabilities); }},
      {R"({"collectorCapabilities": ["cpu", "disk"]})",
       [](auto& c) { EXPECT_EQ(c.collectorCapabilities, R"(["cpu","disk"])"); }},
      {R"({"backupEnabled":false,"adminPasswordMustChange":true})",
       [](auto& c) {
         EXPECT_FALSE(c.backupEnabled);
         EXPECT_TRUE(c.adminPasswordMustChange);
       }},
      {R"({"backupEnabled":"false","adminPasswordMustChange":1})",
       [](auto& c) {
         // The string "false" is ignored, so backupEnabled keeps its default true, and the number
         // 1 is not taken as true.
         EXPECT_TRUE(c.backupEnabled);
         EXPECT_FALSE(c.adminPasswordMustChange);
       }},
      {R"({"telemetryEnabled": false, "telemetryEndpoint": "https://t.example/api/telemetry/events"})",
       [](auto& c) { EXPECT_TRUE(c.telemetryEnabled); }},
      {R"({"telemetryEnabled": true, "telemetryEndpoint": ""})",
       [](auto& c) { EXPECT_FALSE(c.telemetryEnabled); }},
      {R"({"publicBaseUrl": "http://assets.example:8080///"})",
       [](auto& c) { EXPECT_EQ(c.publicBaseUrl, "http://assets.example:8080"); }},
      // The default address carries the port the server listens on, not appPort.
      {R"({"appPort": 4001})",
       [](auto& c) {
         // Setting appPort to 4001 does not change the default address, which still carries the
         // INI webPort.
         EXPECT_EQ(c.publicBaseUrl, "http://" + platform::primaryIPv4() + ":" +
                                        std::to_string(core::currentNativeIniSettings().webPort));
       }},
      // Only the built-in password itself asks for a change; a file without one signs nobody in.
      {R"({"adminPassword": "zamek", "adminPasswordMustChange": false})",
       [](auto& c) { EXPECT_TRUE(c.adminPasswordMustChange); }},
      {R"({"adminPassword": "other", "adminPasswordMustChange": false})",
       [](auto& c) { EXPECT_FALSE(c.adminPasswordMustChange); }},
      {R"({"adminUsername": "ops"})", [](auto& c) { EXPECT_EQ(c.adminPassword, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeText(configPath(), c.json);
    c.check(core::loadRuntimeConfig());
    EXPECT_EQ(readText(configPath()), c.json);  // a load never rewrites an ordinary file
  }
}

// The save must write every field in a fixed order, from appPort to adminPasswordMustChange,
// escape quotes in strings and write capabilities as a compact array.
TEST_F(ConfigTest, SaveWritesEveryFieldInOrderAndLoadsBack) {
  core::RuntimeConfig config;
  config.appPort = 4200;
  config.sharedSecret = "s\"ecret";
  config.publicBaseUrl = "http://h:4200";
  config.backupEnabled = false;
  config.adminPasswordMustChange = true;
  ASSERT_TRUE(core::saveRuntimeConfig(config));
  const std::string text = readText(configPath());
  // The 24 characters are the brace, the appPort line and the indent and opening quote of the next
  // key.
  EXPECT_EQ(text.substr(0, 24), "{\n  \"appPort\": 4200,\n  \"");
  EXPECT_NE(text.find("  \"sharedSecret\": \"s\\\"ecret\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"collectorCapabilities\": [\"host\",\"os\","), std::string::npos);
  // The 34 characters are the last key line, the closing brace and its newline.
  EXPECT_EQ(text.substr(text.size() - 34), "\"adminPasswordMustChange\": true\n}\n");

  const auto loaded = core::loadRuntimeConfig();
  EXPECT_EQ(loaded.appPort, 4200u);
  EXPECT_EQ(loaded.sharedSecret, "s\"ecret");
  EXPECT_FALSE(loaded.backupEnabled);
  EXPECT_TRUE(loaded.adminPasswordMustChange);

  // No file with ".tmp-" in its name may remain in the root after the save.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// renderRuntimeConfigJson wraps the same 21 keys as the file in a success envelope, starting with
// appPort. It hides only adminPassword and leaves sharedSecret visible. The redacted rendering
// hides both and keeps the ten default capabilities.
TEST_F(ConfigTest, RenderedDocumentsHideSecrets) {
  core::RuntimeConfig config;
  config.sharedSecret = "the-secret";
  config.adminPassword = "pbkdf2-sha256$100000$aa$bb";
  const auto settings = nlohmann::ordered_json::parse(core::renderRuntimeConfigJson(config));
  EXPECT_EQ(settings["success"], true);
  EXPECT_EQ(settings["data"]["adminPassword"], "***redacted***");
  EXPECT_EQ(settings["data"]["sharedSecret"], "the-secret");
  EXPECT_EQ(settings["data"].size(), 21u);
  EXPECT_EQ(settings["data"].begin().key(), "appPort");

  const auto redacted = nlohmann::json::parse(core::renderRuntimeConfigRedacted(config));
  EXPECT_EQ(redacted["sharedSecret"], "***redacted***");
  EXPECT_EQ(redacted["adminPassword"], "***redacted***");
  EXPECT_EQ(redacted["collectorCapabilities"].size(), 10u);
}

// With no INI file, the load returns default ports, resolves paths against the install root,
// creates the data, logs, collector and web folders, and writes the values back under [runtime].
TEST_F(ConfigTest, IniDefaultsAreWrittenBackWithResolvedPaths) {
  const auto settings = core::loadNativeIniSettings();
  EXPECT_EQ(settings.webPort, 3018u);
  EXPECT_EQ(settings.traySocketPort, 32180u);
  EXPECT_EQ(settings.databasePath, dir_.file("data/zazidarore-native.sqlite"));
  EXPECT_EQ(settings.logPath, dir_.file("logs/zazidarore-native.log"));
  for (const char* folder : {"data", "logs", "collector", "web"}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir_.file(folder))) << folder;
  }
  const std::string ini = readText(iniPath());
  EXPECT_NE(ini.find("[runtime]"), std::string::npos);
  EXPECT_NE(ini.find("webPort=3018"), std::string::npos);
  EXPECT_NE(ini.find("databasePath=" + settings.databasePath), std::string::npos);
}

TEST_F(ConfigTest, IniPathsAndPortsAreResolved) {
  testsupport::TempDir elsewhere;
  struct Case {
    std::string value;
    std::string expected;
  };
  // Relative paths are joined to the install root with forward slashes, and that includes "C:x"
  // and backslash-separated ones. Absolute paths are kept and an empty value gives the default.
  const Case cases[] = {
      {"db/x.sqlite", dir_.file("db/x.sqlite")},
      {"C:x.sqlite", dir_.file("C:x.sqlite")},
      {"store\\sub\\x.sqlite", dir_.file("store/sub/x.sqlite")},
      {elsewhere.file("abs.sqlite"), elsewhere.file("abs.sqlite")},
      {"", dir_.file("data/zazidarore-native.sqlite")},
  };
  for (const auto& c : cases) {
    // The unparsable webPort must keep 3018 while the valid traySocketPort is taken, and the
    // [other] section must survive the write-back.
    writeText(iniPath(),
              "[other]\nkeep=1\n[runtime]\nwebPort=abc\ntraySocketPort=4555\ndatabasePath=" + c.value + "\n");
    const auto settings = core::loadNativeIniSettings();
    EXPECT_EQ(settings.databasePath, c.expected) << c.value;
    EXPECT_EQ(settings.webPort, 3018u);
    EXPECT_EQ(settings.traySocketPort, 4555u);
    // The parent folder of each resolved database path is created by the load.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(c.expected).parent_path()));
    EXPECT_NE(readText(iniPath()).find("keep=1"), std::string::npos);
  }
}

// A regular file in the way of a needed folder makes the load throw a ConfigError that names
// create_directories and the failing path.
TEST_F(ConfigTest, AFolderThatCannotBeCreatedStopsTheLoad) {
  writeText(dir_.file("blocker"), "a file, not a folder");
  writeText(iniPath(), "[runtime]\ndatabasePath=blocker/sub/x.sqlite\n");
  try {
    core::loadNativeIniSettings();
    FAIL() << "expected ConfigError";
  } catch (const core::ConfigError& error) {
    EXPECT_EQ(error.operation(), "create_directories");
    EXPECT_NE(std::string(error.what()).find("blocker/sub"), std::string::npos);
  }
}

// After a good save, a removed, truncated, non-object or empty file is replaced with the last good
// text: the same values and bytes, and still no group read permission.
TEST_F(ConfigTest, AFileThatGoesOrBreaksGetsTheLastGoodConfigurationBack) {
  core::RuntimeConfig good = core::loadRuntimeConfig();
  good.adminPassword = "pbkdf2-sha256$100000$aa$bb";
  good.appPort = 4300;
  ASSERT_TRUE(core::saveRuntimeConfig(good));
  const std::string saved = readText(configPath());

  const std::function<void()> damages[] = {
      [&] { std::filesystem::remove(configPath()); },
      [&] { writeText(configPath(), R"({"appPort": 4001, "sharedSecret": "s)"); },
      [&] { writeText(configPath(), R"(["not", "an", "object"])"); },
      [&] { writeText(configPath(), ""); },
  };
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    SCOPED_TRACE(i);
    damages[i]();
    const auto loaded = core::loadRuntimeConfig();
    EXPECT_EQ(loaded.sharedSecret, good.sharedSecret);
    EXPECT_EQ(loaded.adminPassword, good.adminPassword);
    EXPECT_EQ(loaded.appPort, 4300u);
    EXPECT_EQ(readText(configPath()), saved);
    EXPECT_EQ(std::filesystem::status(configPath()).permissions() & std::filesystem::perms::group_read,
              std::filesystem::perms::none);
  }
}

TEST_F(ConfigTest, ARootThatHadAConfigurationNeverGetsDefaultsAgain) {
  const auto first = core::loadRuntimeConfig();
  // A restart: nothing in memory for this root, and the file is gone.
  testsupport::TempDir other;
  core::setInstallRoot(other.path());
  core::loadRuntimeConfig();
  core::setInstallRoot(dir_.path());
  std::filesystem::remove(configPath());

  // Secret and password come back empty and no file is written, instead of fresh defaults being
  // generated.
  const auto locked = core::loadRuntimeConfig();
  EXPECT_FALSE(std::filesystem::exists(configPath()));
  EXPECT_EQ(locked.sharedSecret, "");
  EXPECT_EQ(locked.adminPassword, "");

  // The operator puts a file back: it applies at once.
  writeText(configPath(), R"({"sharedSecret": "restored", "adminPassword": "p"})");
  // A file put back is read at the very next load.
  EXPECT_EQ(core::loadRuntimeConfig().sharedSecret, "restored");
  EXPECT_NE(first.sharedSecret, "restored");
}

TEST_F(ConfigTest, AnUnchangedFileIsNotReadAgainAndAnEditIsPickedUp) {
  writeText(configPath(), R"({"appPort": 4001})");
  // Old enough that its stamp can be trusted.
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(configPath(), past);
  // Both loads give 4001; the second one finds the size and time unchanged.
  EXPECT_EQ(core::loadRuntimeConfig().appPort, 4001u);
  EXPECT_EQ(core::loadRuntimeConfig().appPort, 4001u);

  // Same size, same time, same file: only a read could see this edit, and the hot path does not read.
  writeText(configPath(), R"({"appPort": 4002})");
  std::filesystem::last_write_time(configPath(), past);
  EXPECT_EQ(core::loadRuntimeConfig().appPort, 4001u);

  // An ordinary edit changes the stamp.
  writeText(configPath(), R"({"appPort": 4003, "collectorChannel": "beta"})");
  // The new text differs in size and gets a current time, so the load reads it again.
  EXPECT_EQ(core::loadRuntimeConfig().appPort, 4003u);
}

// Only the two names with a base, ".tmp-" and exactly twelve lower-case hex digits are removed.
// The return value counts the removals, and a missing folder gives 0.
TEST_F(ConfigTest, InterruptedWritesAreRemovedAndNothingElse) {
  const std::pair<const char*, bool> files[] = {
      {"zazidarore.config.json.tmp-0123456789ab", true},
      {"zazidarore-native.ini.tmp-ffffffffffff", true},
      {"zazidarore.config.json", false},
      {"notes.tmp-0123456789AB", false},  // upper-case: not ours
      {"notes.tmp-0123456789a", false},   // too short
      {".tmp-0123456789ab", false},       // no name before it
      {"notes.tmp-0123456789abc", false},
  };
  for (const auto& [name, _] : files) writeText(dir_.file(name), "x");
  EXPECT_EQ(core::removeInterruptedWrites(dir_.path()), 2u);
  for (const auto& [name, removed] : files)
    EXPECT_EQ(std::filesystem::exists(dir_.file(name)), !removed) << name;
  EXPECT_EQ(core::removeInterruptedWrites(dir_.file("absent")), 0u);
}

// Trailing slashes are dropped while a path is kept. An empty or slash-only value becomes http
// with the primary IPv4 address and the given port, not 3018.
TEST(PublicBaseUrl, Normalisation) {
  EXPECT_EQ(core::normalizePublicBaseUrl("http://a:1///", 3018), "http://a:1");
  EXPECT_EQ(core::normalizePublicBaseUrl("https://a/path/", 3018), "https://a/path");
  EXPECT_EQ(core::normalizePublicBaseUrl("", 3020), "http://" + platform::primaryIPv4() + ":3020");
  EXPECT_EQ(core::normalizePublicBaseUrl("/", 3020), "http://" + platform::primaryIPv4() + ":3020");
}

}  // namespace
