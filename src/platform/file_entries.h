// Regular files of a folder with their size and last write time, file identity and removal: what backup
// listings and retention need. Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct FileEntry {
  std::string name;
  std::string path;
  std::int64_t sizeBytes = 0;
  std::int64_t modifiedNanos = 0;  // last write time, nanoseconds since the epoch
};

// The regular files directly in `folder` (symbolic links to regular files count), unordered; empty when the
// folder is missing or unreadable.
std::vector<FileEntry> listRegularFiles(const std::string& folder);

std::optional<std::int64_t> fileSize(const std::string& path);

// True when both paths name one file: the same device and inode when both exist (hard links included),
// otherwise the same absolute path once "." , ".." and symbolic links of existing parents are resolved.
bool sameFile(const std::string& a, const std::string& b);

// Removes a file; true when it is gone afterwards (also when it was never there).
bool removeFile(const std::string& path);

}  // namespace platform
