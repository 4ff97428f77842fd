// The collector executables on disk: where the collector source and the package launcher are looked for
// around the installation root, what counts as a usable executable, and the publication copy. Any thread;
// a publication racing another one leaves one complete copy in place (rename is atomic).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace campaigns {

// Smaller files are placeholders or broken copies, not a collector.
inline constexpr std::uint64_t kMinimumExecutableBytes = 100000;

// The size of a regular file (symbolic links followed) larger than kMinimumExecutableBytes.
std::optional<std::uint64_t> usableExecutableSize(const std::string& path);

// The places searched, in order, for an installation rooted at `root`.
std::vector<std::string> collectorSourceCandidates(const std::string& root);
std::vector<std::string> packageLauncherCandidates(const std::string& root);
// The first candidate with a usable size.
std::optional<std::string> firstUsableExecutable(const std::vector<std::string>& candidates);

// Both searches under the current installation root.
std::optional<std::string> findCollectorSource();
std::optional<std::string> findPackageLauncher();

enum class PublishResult { Copied, AlreadyInPlace };
// Makes `target` a copy of `source`. When both name the same file nothing is copied. The copy is written
// to a temporary file beside `target` and renamed over it, so readers and a failed copy never see a
// truncated file. Throws std::runtime_error on a file-system failure; `target` is then unchanged.
PublishResult publishCollectorFile(const std::string& source, const std::string& target);

}  // namespace campaigns
