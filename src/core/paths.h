// The installation root: the executable's directory unless "--root" named another. Every relative file of the
// server lives under it. Set once by the process entry before any thread starts; read from anywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

void setInstallRoot(std::string directory);
const std::string& installRoot();
// installRoot() + "/" + relative.
std::string rootFile(std::string_view relative);

// Removes the temporary files an interrupted atomic write left in `folder` ("<name>.tmp-" and 12 lowercase
// hex digits). Only at start, before anything writes there. Returns how many were removed.
std::size_t removeInterruptedWrites(const std::string& folder);

}  // namespace core
