// What the control console shows: the component-by-component status with its issues and recommended action,
// the machine's environment, the product information and the listed actions. Built from the runtime status
// (ops/runtime_status.h) and the configuration on every call; nothing is kept. Any thread; takes the database
// lock only through what it reads from ops.
#pragma once

#include <string>

namespace console {

// The console status object (the `data` of GET .../status): summary, recommended action, components,
// issues, environment, actions, generatedAt, schemaVersion.
std::string consoleStatusJson();
// The environment object of this machine and process.
std::string environmentJson();
// The product information object.
std::string aboutJson();
// The issues that apply now, as a JSON array.
std::string issuesJson();
// The action descriptors, as a JSON array.
std::string actionDescriptorsJson();

// The "PRETTY_NAME" of an os-release text ("" when it has none); exposed for tests.
std::string osReleasePrettyName(const std::string& osReleaseText);

}  // namespace console
