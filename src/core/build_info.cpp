/*
 * Reads build identity fields from a JSON metadata file at the installation root, falling back to
 * compiled-in values.
 */
#include "core/build_info.h"

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "platform/fs.h"

namespace core {

std::string buildMetadataField(const std::string& key) {
  const auto text = platform::readFile(rootFile("build-metadata.json"));
  // A missing file, unparseable text, a non-object, or a non-string value all answer an empty
  // string, which makes buildId use its fallback.
  if (!text) return {};
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string buildId() {
  std::string id = buildMetadataField("buildId");
  if (!id.empty()) return id;
  return std::string("native-") + __DATE__ + " " + __TIME__;
}

std::string productVersion() {
  return TAVIK_VERSION;
}

}  // namespace core
