// The fixture reports the benchmarks upload, turned into many devices of their own. Header-only.
#pragma once

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace benchsupport {

using ordered_json = nlohmann::ordered_json;

inline std::vector<ordered_json> loadFixtures() {
  std::vector<ordered_json> fixtures;
  for (const char* name : {"desktop", "laptop", "legacy", "filtered"}) {
    std::ifstream in(std::string(TAVIK_BENCH_FIXTURES) + "/reports/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = ordered_json::parse(text.str(), nullptr, false);
    if (!doc.is_object() || !doc.contains("payload"))
      benchsupport::die("bench", std::string("cannot read fixture ") + name);
    fixtures.push_back(std::move(doc));
  }
  return fixtures;
}

inline std::string numbered(const char* prefix, int n) {
  char digits[16];
  std::snprintf(digits, sizeof(digits), "%06d", n);
  return prefix + std::string(digits);
}

// Device `n` as its collector would report it: the fixture of its kind with its own names and serials (so
// its own device key), collected at `collectedAt`.
inline ordered_json deviceReport(const std::vector<ordered_json>& fixtures, int n,
                                 const std::string& collectedAt) {
  ordered_json report = fixtures[static_cast<std::size_t>(n) % fixtures.size()];
  ordered_json& payload = report["payload"];
  const std::string host = numbered("BENCH-", n);
  payload["host"]["computerName"] = host;
  payload["host"]["serialNumber"] = numbered("SN", n);
  if (payload.contains("systemInfo")) {
    payload["systemInfo"]["hostname"] = host;
    payload["systemInfo"]["serialNumber"] = numbered("SN", n);
    payload["systemInfo"]["machineGuid"] = numbered("guid-", n);
  }
  if (payload.contains("hostname")) payload["hostname"] = host;
  // Each device has monitors of its own.
  for (const auto& [section, member] :
       {std::pair{"graphicsInfo", "displays"}, std::pair{"hardware", "monitors"}}) {
    if (!payload.contains(section) || !payload[section].contains(member)) continue;
    for (auto& display : payload[section][member]) {
      if (display.contains("serialNumber"))
        display["serialNumber"] = numbered("MON", n) + display["serialNumber"].get<std::string>();
    }
  }
  payload["mainboardInfo"]["serial"] = numbered("MB", n);
  report["collectedAt"] = collectedAt;
  return report;
}

}  // namespace benchsupport
