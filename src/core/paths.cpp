/*
 * Holds the installation root in a function-local static that starts as the executable directory,
 * and builds root-relative paths from it. installRoot returns a reference to that static, so
 * setInstallRoot has to finish before other threads read it. The file also sweeps leftover
 * temporary files.
 */
#include "core/paths.h"

#include <filesystem>

#include "platform/fs.h"

namespace core {
namespace {
std::string& rootStorage() {
  static std::string root = platform::executableDir();
  return root;
}
}  // namespace

void setInstallRoot(std::string directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  rootStorage() = std::move(directory);
}

const std::string& installRoot() {
  return rootStorage();
}

std::string rootFile(std::string_view relative) {
  return platform::joinPath(installRoot(), relative);
}

namespace {
bool isInterruptedWriteName(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  constexpr std::size_t kHexDigits = 12;
  // At least one character must come before the marker. "config.json.tmp-0123456789ab" matches; a
  // bare ".tmp-" plus 12 digits, or uppercase hex, does not.
  if (name.size() <= kMarker.size() + kHexDigits) return false;
  const std::size_t marker = name.size() - kHexDigits - kMarker.size();
  if (name.substr(marker, kMarker.size()) != kMarker) return false;
  for (char c : name.substr(marker + kMarker.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

std::size_t removeInterruptedWrites(const std::string& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // An error opening or advancing the directory ends the sweep quietly, and the count covers only
  // files actually removed.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !isInterruptedWriteName(it->path().filename().string())) continue;
    std::error_code removeError;
    if (std::filesystem::remove(it->path(), removeError)) ++removed;
  }
  return removed;
}

}  // namespace core
