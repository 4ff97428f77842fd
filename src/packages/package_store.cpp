/*
 * Stores uploaded runtime archives in one folder under the installation root. storeArchive writes
 * the bytes to a randomly named owner-only temporary file, syncs it, hard-links it to a name made
 * from version and tick, removes the temporary name and syncs the folder. Removal and lookup
 * accept only names that pass isStoredFileName, and lookup also requires the resolved file to sit
 * directly in the folder. removeUnfinishedUploads clears temporary files left by an interrupted
 * write. Failures are logged in detail, while the caller only gets a 409 with one fixed message.
 */
#include "packages/package_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/log.h"
#include "core/paths.h"
#include "packages/archive.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace packages {
namespace {

// The one message returned to the client for every store failure; the details go only to the log.
constexpr const char* kUploadFailed = "上传 runtime 包失败";
constexpr mode_t kOwnerOnly = 0600;

// Logs the step, path and error text of the given code, then refuses with 409.
core::Status failure(const std::string& what, const std::string& path, int code) {
  core::appendLog("Runtime package " + what + " failed for " + path + ": " + platform::errorText(code));
  return core::Status::refuse(409, kUploadFailed);
}

// Loops over partial writes and retries on EINTR; on failure errno is left for the caller to
// report.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes the bytes to a new owner-only file and syncs it.
core::Status writeNewFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes a clash with an existing name a create failure rather than an overwrite.
  platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnly));
  if (fd.get() < 0) return failure("create", path, errno);
  if (!writeAll(fd.get(), bytes)) return failure("write", path, errno);
  if (::fsync(fd.get()) != 0) return failure("sync", path, errno);
  // close is checked because some file systems report write errors only when the file is closed.
  if (!fd.close()) return failure("close", path, errno);
  return {};
}

// Makes the new directory entry durable along with the file.
void syncFolder(const std::string& folder) {
  // Failure to open or sync the folder is ignored; the file data is already synced.
  platform::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

std::string packageFolder() {
  return core::rootFile("artifacts/runtime-packages");
}

// steady_clock is monotonic, not wall time, so ticks are not dates and may repeat after a reboot;
// the EEXIST loop in storeArchive handles a repeat.
std::uint64_t tickMillis() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

core::Result<std::string> storeArchive(std::string_view version, std::string_view bytes,
                                       const std::function<std::uint64_t()>& tick) {
  const std::string folder = packageFolder();
  std::string error;
  // The real error is only logged; the caller gets the generic 409.
  if (!platform::createDirectories(folder, &error)) {
    core::appendLog("Runtime package folder " + folder + " cannot be created: " + error);
    return core::Status::refuse(409, kUploadFailed);
  }
  // The temporary name follows the pattern that start-up clears after an interrupted write.
  const std::string temporary = platform::joinPath(folder, "runtime-upload.tmp-" + platform::randomHex(6));
  if (core::Status written = writeNewFile(temporary, bytes); !written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }
  // link() never replaces an existing name: a clash moves on to the next tick.
  std::uint64_t next = tick();
  for (;;) {
    const std::string name = storedFileName(version, next);
    const std::string target = platform::joinPath(folder, name);
    // After a successful link the file has two names, and the temporary one is removed.
    if (::link(temporary.c_str(), target.c_str()) == 0) {
      ::unlink(temporary.c_str());
      syncFolder(folder);
      return name;
    }
    const int code = errno;
    // Any error other than EEXIST, such as a permission error, ends the attempt and removes the
    // temporary file.
    if (code != EEXIST) {
      ::unlink(temporary.c_str());
      return failure("link", target, code);
    }
    // Example: tick 1000 and an existing runtime-1.0-1000.zip give next = max(1001, tick()), so
    // the tick always moves forward.
    next = std::max(next + 1, tick());
  }
}

// Invalid names are ignored silently, and unlink errors are not reported.
void removeArchive(const std::string& storedName) {
  if (!isStoredFileName(storedName)) return;
  ::unlink(platform::joinPath(packageFolder(), storedName).c_str());
}

// canonical needs both paths to exist and follows symlinks, so a link that points outside the
// folder fails the parent check. The result is an absolute path.
std::optional<std::string> resolveArchive(std::string_view storedName) {
  if (!isStoredFileName(storedName)) return std::nullopt;
  std::error_code ec;
  const auto folder = std::filesystem::canonical(packageFolder(), ec);
  if (ec) return std::nullopt;
  const auto file = std::filesystem::canonical(folder / std::string(storedName), ec);
  if (ec || file.parent_path() != folder || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file.string();
}

void removeUnfinishedUploads() {
  // Only logs when at least one leftover temporary file was removed.
  if (const std::size_t removed = core::removeInterruptedWrites(packageFolder())) {
    core::appendLog("Removed " + std::to_string(removed) + " unfinished runtime package upload(s)");
  }
}

}  // namespace packages
