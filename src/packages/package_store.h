// The archive files of runtime packages in "artifacts/runtime-packages" under the installation root. Files
// are owner-only, written to a temporary name and then linked to a name no other upload holds, so two uploads
// never overwrite each other and a reader never sees a partial archive. Any thread; no database lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace packages {

std::string packageFolder();

// The millisecond tick count that stored names carry (monotonic, since boot).
std::uint64_t tickMillis();

// Stores `bytes` under storedFileName(version, tick) with the first tick from `tick()` whose name is free,
// and returns that name. A refusal (409) when the folder or the file cannot be written; the reason is logged.
core::Result<std::string> storeArchive(std::string_view version, std::string_view bytes,
                                       const std::function<std::uint64_t()>& tick = tickMillis);

// Removes a stored file (after its row could not be written).
void removeArchive(const std::string& storedName);

// The full path of a stored file that exists as a regular file inside the folder (symbolic links resolved);
// nullopt for any other name.
std::optional<std::string> resolveArchive(std::string_view storedName);

// Removes the temporary files an interrupted upload left behind. Start-up only.
void removeUnfinishedUploads();

}  // namespace packages
