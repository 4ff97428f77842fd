// Files and paths. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Owns a file descriptor and closes it on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a late write error shows here).
  bool close();

 private:
  int fd_;
};

// Full path of the running executable ("/proc/self/exe"); empty when it cannot be read.
std::string executablePath();
// Its directory.
std::string executableDir();

bool isAbsolutePath(std::string_view path);
// `base` + "/" + `relative` (one separator).
std::string joinPath(std::string_view base, std::string_view relative);
std::string parentPath(std::string_view path);
bool fileExists(const std::string& path);
bool createDirectories(const std::string& path, std::string* error = nullptr);

// The text of an errno value, safe to call from any thread.
std::string errorText(int code);

std::optional<std::string> readFile(const std::string& path);
// Writes to a temporary file in the same folder, syncs it and renames it over `path`, so readers see either
// the old or the new content, never a truncated file.
bool writeFileAtomic(const std::string& path, std::string_view content, std::string* error = nullptr,
                     unsigned mode = 0644);

}  // namespace platform
