// Full rebuilds of data the collection derives from what it stored: the field dictionary with the field keys
// of the result rows, and the three layers of every snapshot. The start-up steps fill in only what is
// missing; these redo everything and are the repair tool's. Each runs inside the caller's transaction (the
// caller holds the lock) and can be run again with the same result.
#pragma once

#include <cstdint>
#include <string>

#include "storage/database.h"

namespace collection {

// Gives every result row the key of its group and name, and every key its dictionary entry described by the
// key's latest row. Entries keep their place in the dictionary order; new ones come after the last. Returns
// the number of dictionary entries, or -1 with the error.
std::int64_t rebuildFieldDictionary(storage::Db& db, std::string& error);

// Every snapshot's raw layer set from its raw payload ("{}" when it has none), and an empty normalized and
// display layer where one is missing, at the current layer schema version. Returns the number of snapshots,
// or -1 with the error.
std::int64_t repairSnapshotLayers(storage::Db& db, std::string& error);

}  // namespace collection
