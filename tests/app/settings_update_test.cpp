/*
 * Tests applySettingsUpdate and changedSettingKeys against a stored configuration that has
 * telemetry on. It covers how an empty, absent or non-string endpoint changes the telemetry
 * settings, how an empty public address is derived, and the order in which changed keys are
 * listed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "platform/net.h"
#include "settings/routes.h"

namespace {

core::RuntimeConfig withEndpoint() {
  core::RuntimeConfig stored;
  stored.telemetryEndpoint = "https://t.example/api/telemetry/events";
  stored.telemetryEnabled = true;
  stored.publicBaseUrl = "https://assets.example";
  return stored;
}

TEST(SettingsUpdate, AnExplicitEmptyEndpointSwitchesTelemetryOffAndAnAbsentOneKeepsIt) {
  struct Case {
    const char* body;
    std::string endpoint;
    bool enabled;
  };
  // An empty string clears the endpoint and switches telemetry off, even when the same body asks
  // for it on. An absent or non-string endpoint keeps both stored values.
  const Case cases[] = {
      {R"({"telemetryEndpoint":""})", "", false},
      {R"({"telemetryEndpoint":"","telemetryEnabled":true})", "", false},
      {R"({})", "https://t.example/api/telemetry/events", true},
      {R"({"telemetryEndpoint":5})", "https://t.example/api/telemetry/events", true},
      {R"({"telemetryEndpoint":"https://u.example/e"})", "https://u.example/e", true},
  };
  for (const auto& c : cases) {
    const auto applied = settings::applySettingsUpdate(withEndpoint(), http::JsonBody::parse(c.body));
    ASSERT_TRUE(applied.ok()) << c.body;
    EXPECT_EQ(applied->telemetryEndpoint, c.endpoint) << c.body;
    EXPECT_EQ(applied->telemetryEnabled, c.enabled) << c.body;
  }
}

TEST(SettingsUpdate, AnEmptyPublicAddressUsesThePortTheServerListensOn) {
  core::RuntimeConfig stored = withEndpoint();
  stored.publicBaseUrl = "";
  stored.appPort = 3018;
  const auto applied = settings::applySettingsUpdate(stored, http::JsonBody::parse(R"({"appPort":4100})"));
  ASSERT_TRUE(applied.ok());
  // The derived address uses the primary IPv4 address and the web port from the native ini
  // settings, not the appPort 4100 sent in the body.
  EXPECT_EQ(applied->publicBaseUrl, "http://" + platform::primaryIPv4() + ":" +
                                        std::to_string(core::currentNativeIniSettings().webPort));
}

TEST(SettingsUpdate, ChangedKeysAreListedInDocumentOrder) {
  const core::RuntimeConfig before = withEndpoint();
  core::RuntimeConfig after = before;
  EXPECT_TRUE(settings::changedSettingKeys(before, after).empty());
  after.adminPassword = "pbkdf2-sha256$100000$aa$bb";
  after.sharedSecret = "new";
  after.appPort = 4000;
  after.backupEnabled = false;
  // The expected order differs from the order of the assignments above, which shows that the list
  // follows a fixed key order. The password change is listed last.
  EXPECT_EQ(settings::changedSettingKeys(before, after),
            (std::vector<std::string>{"appPort", "sharedSecret", "backupEnabled", "adminPassword"}));
}

}  // namespace
