#include "core/paths.h"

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

}  // namespace core
