// Build identity read from "build-metadata.json" under the installation root. Any thread.
#pragma once

#include <string>

namespace core {

// The string value of `key` in the metadata file; empty when the file or the key is missing.
std::string buildMetadataField(const std::string& key);
// The "buildId" field, or "native-" + the executable's build date and time ("native-Jul  9 2026 03:40:52").
std::string buildId();
std::string productVersion();

}  // namespace core
