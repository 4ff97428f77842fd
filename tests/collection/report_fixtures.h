// The sample collector reports under tests/fixtures/reports, read as JSON with their key order kept. Any
// thread.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace collection_test {

// `name` without ".json" ("desktop", "laptop", ...).
inline nlohmann::ordered_json reportFixture(const std::string& name) {
  std::ifstream in(std::string(TAVIK_TEST_FIXTURES) + "/reports/" + name + ".json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::ordered_json::parse(text.str());
}

}  // namespace collection_test
