/*
 * Finds, checks and publishes the collector executables. usableExecutableSize is the one test of a
 * usable file. The find functions run it over fixed candidate lists built around
 * core::installRoot() and take the first hit, and collectorPublished runs it on the published
 * path. publishCollectorFile copies a source over the published path through a uniquely named
 * temporary file in the target's folder. copyInto fills and syncs that file before rename puts it
 * in place, and each failure after the temporary file is created removes it and throws.
 */
#include "campaigns/publication_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "campaigns/collector_package.h"
#include "core/paths.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace campaigns {
namespace {

// Applies platform::parentPath `levels` times, so 0 returns `root` as given and each further level
// climbs one more directory for the candidate lists.
std::string up(const std::string& root, int levels) {
  std::string dir = root;
  for (int i = 0; i < levels; ++i) dir = platform::parentPath(dir);
  return dir;
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int code) {
  throw std::runtime_error(what + " " + path + ": " + platform::errorText(code));
}

// Loops because write may take only part of the buffer, and each pass advances by what was
// written. A write interrupted by a signal (EINTR) is retried; any other error throws with `path`
// in the message.
void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies `source` into the new file `temporary`; throws on any failure (the caller removes the file).
void copyInto(const std::string& source, const std::string& temporary) {
  platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("open", source, errno);
  // O_EXCL makes creation fail instead of reusing a file that already has this name, so the copy
  // always starts in an empty file of its own.
  platform::FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (out.get() < 0) fail("create", temporary, errno);
  // One 1 MiB buffer is reused for every read; the loop ends on the read that returns 0 bytes.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", source, errno);
    }
    if (n == 0) break;
    writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n), temporary);
  }
  // The data is synced and the descriptor closed before the caller renames, so `target` never
  // names a file whose contents are still unwritten; a failing close is reported too.
  if (::fsync(out.get()) != 0) fail("sync", temporary, errno);
  if (!out.close()) fail("close", temporary, errno);
}

}  // namespace

std::string publishedCollectorPath() {
  return core::rootFile("collector/dodav.exe");
}

bool collectorPublished() {
  return usableExecutableSize(publishedCollectorPath()).has_value();
}

std::optional<std::uint64_t> usableExecutableSize(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links. Anything that is not a regular file, or cannot be stat'ed, is not
  // usable.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // The size must be strictly larger: a file of exactly kMinimumExecutableBytes (100000) bytes is
  // rejected, and one of 100001 bytes is accepted.
  if (size <= kMinimumExecutableBytes) return std::nullopt;
  return size;
}

std::vector<std::string> collectorSourceCandidates(const std::string& root) {
  return {
      platform::joinPath(root, "collector/zazidarore-collector.exe"),
      platform::joinPath(root, "collector/dodav.exe"),
      platform::joinPath(up(root, 1), "collector/zazidarore-collector.exe"),
      platform::joinPath(up(root, 2), "artifacts/dodav.exe"),
      platform::joinPath(up(root, 3), "artifacts/dodav.exe"),
      platform::joinPath(up(root, 3), "artifacts/native/collector/zazidarore-collector.exe"),
  };
}

std::vector<std::string> packageLauncherCandidates(const std::string& root) {
  return {
      platform::joinPath(root, "collector/zazidarore-collector-package-launcher.exe"),
      platform::joinPath(up(root, 1), "collector/zazidarore-collector-package-launcher.exe"),
      platform::joinPath(up(root, 2), "artifacts/zazidarore-collector-package-launcher.exe"),
      platform::joinPath(up(root, 3), "artifacts/zazidarore-collector-package-launcher.exe"),
      platform::joinPath(up(root, 3), "artifacts/native/collector/zazidarore-collector-package-launcher.exe"),
  };
}

std::optional<std::string> firstUsableExecutable(const std::vector<std::string>& candidates) {
  for (const auto& candidate : candidates) {
    if (usableExecutableSize(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findCollectorSource() {
  return firstUsableExecutable(collectorSourceCandidates(core::installRoot()));
}

std::optional<std::string> findPackageLauncher() {
  return firstUsableExecutable(packageLauncherCandidates(core::installRoot()));
}

PublishResult publishCollectorFile(const std::string& source, const std::string& target) {
  // Copying a file onto itself would truncate it before reading it.
  std::error_code ec;
  // When `target` does not exist yet, equivalent sets `ec`. That counts as not the same file, and
  // the copy goes ahead.
  if (std::filesystem::equivalent(source, target, ec) && !ec) return PublishResult::AlreadyInPlace;

  const std::string folder = platform::parentPath(target);
  std::string error;
  if (!platform::createDirectories(folder, &error)) {
    throw std::runtime_error("create_directories " + folder + ": " + error);
  }
  // The random suffix keeps concurrent publications to the same target from sharing a temporary
  // file.
  const std::string temporary = target + ".tmp-" + platform::randomHex(6);
  try {
    copyInto(source, temporary);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // errno is saved first because unlink can overwrite it before the message is built.
    const int code = errno;
    ::unlink(temporary.c_str());
    fail("rename", temporary, code);
  }
  return PublishResult::Copied;
}

}  // namespace campaigns
