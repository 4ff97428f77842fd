/*
 * Gathers machine and process facts for status reporting by reading kernel and system files and by
 * calling uname, sysinfo, statvfs and sysconf. The small parsers (osReleaseValue,
 * memAvailableBytes, statStartTicks) take file text as a string, so they can run on fixed inputs.
 * The public readers pair each parser with readWhole on the live file. A read or call that fails
 * yields an empty string, nullopt, zeros or a fallback name rather than an error, and no state is
 * kept between calls.
 */
#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

// A missing or unreadable file gives an empty string rather than an error, and the parsers then
// find nothing.
std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on '\n' without a trailing empty piece: "a\nb\n" gives "a" and "b", because pos jumps
// past the final newline to the end. The views point into `text`, which must outlive them.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The value of `key=` on its own line of an os-release text.
std::string osReleaseValue(std::string_view text, std::string_view key) {
  for (std::string_view line : linesOf(text)) {
    // A line must be longer than the key and have '=' right after it, so key "PRETTY_NAME" skips
    // "PRETTY_NAME_X=..." as well as "NAME=...". The first matching line wins.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // Only a matching pair of quotes is stripped: "\"My OS\"" becomes My OS, while a lone leading
    // quote stays. No escape sequences are undone.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

// Accepts only a whole decimal number, because from_chars must consume every character: "42" gives
// 42, while "42 kB" or "" give nullopt.
std::optional<std::int64_t> toInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string osReleasePrettyName(std::string_view osRelease) {
  std::string name = osReleaseValue(osRelease, "PRETTY_NAME");
  // An empty PRETTY_NAME, whether absent or written empty, falls back to NAME.
  return name.empty() ? osReleaseValue(osRelease, "NAME") : name;
}

std::string operatingSystemDescription() {
  std::string name = osReleasePrettyName(readWhole("/etc/os-release"));
  utsname uts{};
  // uname is called once. If it fails, both the sysname fallback and the kernel suffix are
  // dropped, leaving the os-release name or "Linux".
  const bool haveUname = ::uname(&uts) == 0;
  if (name.empty()) name = haveUname ? uts.sysname : "Linux";
  if (haveUname) name += std::string(" (kernel ") + uts.release + ")";
  return name;
}

std::string architectureName(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  return "unknown";
}

std::string machineArchitecture() {
  utsname uts{};
  if (::uname(&uts) != 0) return "unknown";
  return architectureName(uts.machine);
}

bool runningElevated() {
  return ::geteuid() == 0;
}

std::optional<std::int64_t> memAvailableBytes(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (std::string_view line : linesOf(meminfo)) {
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // The number ends at the next space: "MemAvailable:    2048 kB" trims to "2048 kB", reads 2048
    // and returns 2048 * 1024 = 2097152 bytes. A non-number there gives nullopt; later lines are
    // not searched.
    const auto kib = toInt(line.substr(0, line.find(' ')));
    if (!kib) return std::nullopt;
    return *kib * 1024;  // the kernel writes kB and means KiB
  }
  return std::nullopt;
}

MemoryInfo memoryInfo() {
  MemoryInfo info;
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) {
    // sysinfo counts in units of mem_unit bytes, so each count is scaled. freeram is only the
    // fallback for the available figure; a failed sysinfo leaves both at zero.
    info.totalBytes = static_cast<std::int64_t>(si.totalram) * si.mem_unit;
    info.availableBytes = static_cast<std::int64_t>(si.freeram) * si.mem_unit;
  }
  if (auto available = memAvailableBytes(readWhole("/proc/meminfo"))) info.availableBytes = *available;
  return info;
}

DiskSpace diskSpace(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return {};
  // f_blocks and f_bavail count in fragments of f_frsize bytes. f_bavail leaves out the blocks
  // reserved for root.
  const auto unit = static_cast<std::int64_t>(vfs.f_frsize);
  return {static_cast<std::int64_t>(vfs.f_blocks) * unit, static_cast<std::int64_t>(vfs.f_bavail) * unit};
}

std::int64_t parentProcessId() {
  return static_cast<std::int64_t>(::getppid());
}

std::optional<std::int64_t> statStartTicks(std::string_view stat) {
  // Fields after the command name, which ends at the last ')': state is field 3, starttime field 22.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  // The counter starts at 3 because the first token after ')' is the state. A text with fewer than
  // 22 fields gives nullopt.
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) return toInt(field);
  }
  return std::nullopt;
}

std::optional<std::time_t> processStartSeconds() {
  const auto ticks = statStartTicks(readWhole("/proc/self/stat"));
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  // The start tick counts clock ticks since boot. With 100 ticks per second, 12345 ticks become
  // 123 seconds, which are added to btime from /proc/stat. The integer division drops the
  // fraction.
  if (!ticks || perSecond <= 0) return std::nullopt;
  std::istringstream stat(readWhole("/proc/stat"));
  std::string key;
  while (stat >> key) {
    if (key != "btime") continue;
    std::int64_t bootSeconds = 0;
    if (!(stat >> bootSeconds)) return std::nullopt;
    return static_cast<std::time_t>(bootSeconds + *ticks / perSecond);
  }
  return std::nullopt;
}

}  // namespace platform
