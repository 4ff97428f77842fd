/*
 * Rebuilds the two JSON layers of a stored collector snapshot from its raw payload and from the
 * envelope and assignment fields its row kept. The normalized layer carries the contract, summary,
 * assignment and comparison fields. The display layer carries the described field rows grouped
 * into modules. deriveSnapshotLayers builds the report and binding, describes each field row
 * through describeRow, and hands them to the two writers, both of which stamp kLayerSchemaVersion.
 * It reads the person from the directory through the caller's database handle.
 */
#include "collection/snapshot_layers.h"

#include <map>

#include "collected/field_dictionary.h"
#include "core/json.h"
#include "directory/records.h"

namespace collection {
namespace {

// Passes an empty string on as absent, so the layers never carry a blank value for these fields.
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// Pairs the row with its field key and collection path from the field dictionary. Only a row whose
// status is not "collected" carries the report's failure code. The result keeps a pointer to row,
// so row must outlive it.
DescribedRow describeRow(const CollectorReportRecord& report, const FieldRow& row) {
  DescribedRow out{&row, collected::fieldKeyFor(row.group, row.name), collected::collectionPathOf(row.group),
                   std::nullopt};
  if (row.status != "collected") out.failureReasonCode = report.failureReasonCode;
  return out;
}

std::string normalizedLayerJson(const CollectorReportRecord& report, const Binding& binding,
                                const std::vector<ComparisonRow>& comparison) {
  core::JsonWriter w;
  w.beginObject().field("schemaVersion", kLayerSchemaVersion);
  w.key("contract").beginObject();
  w.field("collectorVersion", report.collectorVersion);
  w.field("runtimeVersion", report.runtimeVersion);
  // The rules version arrives as "" when the snapshot had none, and becomes absent here.
  w.field("rulesVersion", nonEmpty(report.rulesVersion));
  w.field("failureReasonCode", report.failureReasonCode);
  w.key("capabilities").rawOrString(report.capabilitiesJson);
  w.field("collectedAt", report.collectedAt);
  w.endObject();
  const auto& s = report.summary;
  w.key("summary").beginObject();
  // The summary's host name is written under computerName.
  w.field("computerName", s.hostName);
  w.field("serialNumber", s.serialNumber);
  w.field("vendor", s.vendor);
  w.field("model", s.model);
  w.field("deviceType", nonEmpty(s.deviceType));
  w.field("operatingSystem", s.operatingSystem);
  w.field("cpu", s.cpu);
  w.field("memory", s.memory);
  w.field("disk", s.disk);
  w.field("network", s.network);
  w.endObject();
  w.key("assignment").beginObject();
  w.field("batchId", binding.batchId);
  w.field("releaseTokenId", binding.releaseTokenId);
  w.field("organizationId", binding.organizationId);
  w.field("departmentId", binding.departmentId);
  w.field("personId", binding.personId);
  w.field("employeeNo", binding.employeeNo);
  w.field("personName", binding.personName);
  w.field("manualPersonName", binding.manualPersonName);
  w.endObject();
  w.key("fields").beginArray();
  // Comparison rows come from the payload alone, not from the described field rows.
  for (const auto& row : comparison) {
    w.beginObject()
        .field("fieldGroup", row.group)
        .field("fieldName", row.name)
        .field("fieldValue", row.value)
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string displayLayerJson(const CollectorReportRecord& report, const std::vector<DescribedRow>& rows) {
  // order keeps groups in first-seen order, since the map alone would sort them by name; rows in
  // groups B, A, B give module B with both of its rows, then module A.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const DescribedRow*>> byGroup;
  for (const auto& row : rows) {
    // The stored pointers point into rows, which must stay unchanged until the writer loop ends.
    auto& items = byGroup[row.row->group];
    if (items.empty()) order.push_back(row.row->group);
    items.push_back(&row);
  }
  core::JsonWriter w;
  w.beginObject().field("schemaVersion", kLayerSchemaVersion).key("modules").beginArray();
  for (const auto& group : order) {
    w.beginObject().field("group", group).key("items").beginArray();
    for (const DescribedRow* row : byGroup[group]) {
      // Every item is marked as coming from the collector and auto-collected, and its
      // kernelVersion is the report's runtime version.
      w.beginObject()
          .field("fieldKey", row->fieldKey)
          .field("name", row->row->name)
          .field("value", row->row->value)
          .field("source", "collector")
          .field("fieldSource", row->fieldSource)
          .field("fieldStatus", row->row->status)
          .field("failureReasonCode", row->failureReasonCode)
          .field("autoCollected", "是")
          .field("kernelVersion", report.runtimeVersion)
          .field("collectedAt", report.collectedAt)
          .endObject();
    }
    w.endArray().endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::optional<collected::DerivedLayers> deriveSnapshotLayers(storage::Db& db,
                                                             const collected::StoredSnapshot& snapshot) {
  // The report as ingestion saw it: the envelope fields the snapshot row kept, the payload as received.
  CollectorReportRecord report;
  report.payloadText = snapshot.rawPayload;
  // Parsing without exceptions yields a discarded value on bad text, which is not an object, so an
  // unreadable payload gives no layers.
  report.payload = Json::parse(snapshot.rawPayload, nullptr, false);
  if (!report.payload.is_object()) return std::nullopt;
  report.collectorVersion = snapshot.collectorVersion;
  report.runtimeVersion = snapshot.runtimeVersion;
  report.rulesVersion = snapshot.rulesVersion.value_or("");
  report.capabilitiesJson = snapshot.capabilitiesJson;
  report.failureReasonCode = snapshot.failureReasonCode;
  report.collectedAt = snapshot.collectedAt;
  // The summary is recomputed from the payload, not taken from the snapshot row.
  report.summary = summarizePayload(report.payload);

  // The assignment the snapshot row keeps, with the person's name and number as the directory has them.
  Binding binding;
  binding.batchId = snapshot.batchId;
  binding.releaseTokenId = snapshot.releaseTokenId;
  binding.organizationId = snapshot.organizationId;
  binding.departmentId = snapshot.departmentId;
  binding.personId = snapshot.personId;
  binding.manualPersonName = nonEmpty(snapshot.manualPersonName);
  // An unknown person leaves the name and number unset but keeps the id.
  if (snapshot.personId) {
    if (const auto person = directory::findPerson(db, *snapshot.personId)) {
      binding.personName = person->name;
      binding.employeeNo = nonEmpty(person->employeeNo);
    }
  }

  // Each DescribedRow points into fieldRows, so fieldRows must stay alive until displayLayerJson
  // has run.
  const auto fieldRows = buildFieldRows(report);
  std::vector<DescribedRow> described;
  described.reserve(fieldRows.size());
  for (const auto& row : fieldRows) described.push_back(describeRow(report, row));
  return collected::DerivedLayers{normalizedLayerJson(report, binding, buildComparisonRows(report.payload)),
                                  displayLayerJson(report, described)};
}

}  // namespace collection
