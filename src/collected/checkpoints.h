// Start-up checkpoints: the highest row id of a collected table up to which the start-up backfill knows
// nothing is missing (every result row has its field key and entry, every snapshot its change, every display
// row its monitor asset). Start-up then only looks at newer rows, and writers that leave their rows complete
// advance the checkpoint in their own transaction, so a restart after many uploads costs nothing extra.
#pragma once

#include <cstdint>
#include <string>

#include "storage/database.h"

namespace collected {

enum class Checkpoint { ResultRows, Snapshots, DisplayRows };

// 0 when never recorded.
std::int64_t checkpointOf(storage::Db& db, Checkpoint which);
bool checkpointRecorded(storage::Db& db, Checkpoint which);
bool setCheckpoint(storage::Db& db, Checkpoint which, std::int64_t id, std::string& error);

// The highest id of the checkpoint's table (0 when empty).
std::int64_t highestRowId(storage::Db& db, Checkpoint which);

// After a writer added the complete rows `first`..`last`: moves the checkpoint to `last` when it already
// covered every older row. False with the database's message on failure.
bool advanceCheckpoint(storage::Db& db, Checkpoint which, std::int64_t first, std::int64_t last,
                       std::string& error);

}  // namespace collected
