/*
 * Lists a folder's regular files with their size and modification time, tells whether two paths
 * name one file, and removes files, using POSIX opendir, readdir and stat, with std::filesystem
 * only as the fallback for identity. The functions share no state and can be called in any order.
 */
#include "platform/file_entries.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

std::vector<FileEntry> listRegularFiles(const std::string& folder) {
  std::vector<FileEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): one stream per call
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder;
    path.append("/").append(name);
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file is kept with its target's size and
    // time. An entry that disappears between readdir and stat, or that is not a regular file, is
    // skipped.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Seconds and nanoseconds fold into one count: 12 s and 500000000 ns give 12 * 1000000000 +
    // 500000000 = 12500000000.
    entries.push_back({name, path, static_cast<std::int64_t>(info.st_size),
                       static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
  }
  ::closedir(dir);
  return entries;
}

std::optional<std::int64_t> fileSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat first {};
  struct stat second {};
  if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  }
  std::error_code ec;
  // Reached when at least one path does not exist. Both paths become absolute, and existing
  // parents are resolved, so "dir/../f" and "/cwd/f" compare equal.
  const auto left = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec), ec);
  if (ec) return false;
  const auto right = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec), ec);
  return !ec && left == right;
}

bool removeFile(const std::string& path) {
  // errno is read only after unlink has failed, because || short-circuits. ENOENT counts as
  // success, since the file is absent either way.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace platform
