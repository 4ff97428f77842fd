// The normalized and display layers of a snapshot, built from its report: written by ingestion and rebuilt
// from a stored snapshot's raw payload once compaction removed them, by the same code so both read alike.
// Pure except `deriveSnapshotLayers`, which reads the directory under the caller's lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "collected/layer_derivation.h"
#include "collection/ingestion.h"
#include "collection/normalizer.h"
#include "storage/database.h"

namespace collection {

// A field row as the result rows and the display layer describe it.
struct DescribedRow {
  const FieldRow* row = nullptr;
  std::string fieldKey;
  std::string fieldSource;
  std::optional<std::string> failureReasonCode;  // the report's, for rows not collected
};

DescribedRow describeRow(const CollectorReportRecord& report, const FieldRow& row);

std::string normalizedLayerJson(const CollectorReportRecord& report, const Binding& binding,
                                const std::vector<ComparisonRow>& comparison);
std::string displayLayerJson(const CollectorReportRecord& report, const std::vector<DescribedRow>& rows);

// The layers ingestion wrote for the stored snapshot, its assignment names read from the directory as they
// are now. None when the raw payload is not a JSON object.
std::optional<collected::DerivedLayers> deriveSnapshotLayers(storage::Db& db,
                                                             const collected::StoredSnapshot& snapshot);

}  // namespace collection
