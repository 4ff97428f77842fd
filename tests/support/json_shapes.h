// Member order of the JSON objects that more than one test checks: the front end and exported files rely
// on it, so a reply is compared key by key against one list.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

using KeyList = std::vector<std::string>;

// The keys of an object in their order.
inline KeyList keysOf(const nlohmann::ordered_json& object) {
  KeyList keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A release token as the public release page and the revoke route answer it.
inline const KeyList kReleaseTokenViewKeys = {"id",
                                              "batchId",
                                              "planItemId",
                                              "organizationId",
                                              "organizationName",
                                              "departmentName",
                                              "personId",
                                              "employeeNo",
                                              "personName",
                                              "batchName",
                                              "batchCode",
                                              "token",
                                              "status",
                                              "note",
                                              "expiresAt",
                                              "downloadCount",
                                              "lastDownloadedAt",
                                              "createdAt",
                                              "updatedAt",
                                              "publicUrl",
                                              "downloadUrl",
                                              "packageDownloadUrl",
                                              "configDownloadUrl",
                                              "downloadReady",
                                              "runtimeVersion",
                                              "runtimeManifestUrl",
                                              "message"};

// One entry of a company's or department's change log.
inline const KeyList kOrganizationLogEntryKeys = {"id",     "entityType",   "entityId", "action",
                                                  "detail", "operatorName", "createdAt"};

}  // namespace testsupport
