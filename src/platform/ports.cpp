/*
 * Finds the process listening on a TCP port by reading /proc in two steps. The kernel's IPv4 and
 * IPv6 socket tables first give the inodes of LISTEN sockets on that port. Then each numeric
 * /proc/<pid>/fd folder is searched for a descriptor link that names one of those inodes. The
 * inode set is the only data passed between the steps. The first matching process wins, and its
 * executable path comes from processExecutablePath.
 */
#include "platform/ports.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/process.h"

namespace platform {
namespace {

// The st column of /proc/net/tcp holds the state as two hex digits, compared here as text.
constexpr const char* kListenState = "0A";

// Socket inodes of the LISTEN rows of one /proc/net/tcp* table whose local port is `port`.
void collectListeningInodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  // The first line holds column titles and is skipped before the rows are parsed.
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The first ten whitespace-separated fields end with the inode. A row that yields fewer fields
    // is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (state != kListenState || inode == "0") continue;
    // The local address is "ADDR:PORT" with the port in hex, for example "0100007F:1F90" gives
    // 0x1F90 = 8080. The last colon is used to split it.
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, &end, 16);
    // The whole text after the colon must parse as hex. Empty or trailing characters reject the
    // row.
    if (end == local.c_str() + colon + 1 || *end != '\0') continue;
    if (localPort == port) inodes.insert(inode);
  }
}

bool allDigits(const char* text) {
  // An empty name is not a pid, which keeps "" from passing as all digits.
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// True when one of the process's descriptors is a socket with one of the inodes.
bool holdsSocket(const std::string& pid, const std::set<std::string>& inodes) {
  const std::string fdDir = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return false;  // gone, or not ours to look at
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);  // NOLINT(concurrency-mt-unsafe): one stream per call
    if (entry == nullptr) break;
    if (!allDigits(entry->d_name)) continue;
    const std::string link = fdDir + "/" + entry->d_name;
    char target[128];
    // readlink does not add a terminator, so only n bytes are used. A target longer than the
    // buffer is cut short and then fails the ']' test.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (text.rfind("socket:[", 0) != 0 || text.back() != ']') continue;
    // "socket:[" has 8 characters, so for "socket:[12345]" (size 14), substr(8, 5) gives "12345".
    found = inodes.count(text.substr(8, text.size() - 9)) > 0;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::optional<PortOwner> findListeningPortOwner(std::uint16_t port) {
  std::set<std::string> inodes;
  collectListeningInodes("/proc/net/tcp", port, inodes);
  collectListeningInodes("/proc/net/tcp6", port, inodes);
  // Without a listening inode there is nothing to match, so /proc is not walked.
  if (inodes.empty()) return std::nullopt;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<PortOwner> owner;
  while (!owner) {
    const dirent* entry = ::readdir(proc);  // NOLINT(concurrency-mt-unsafe): one stream per call
    if (entry == nullptr) break;
    if (!allDigits(entry->d_name)) continue;
    if (!holdsSocket(entry->d_name, inodes)) continue;
    // The name passed allDigits, so strtoll reads the whole pid.
    const std::int64_t pid = std::strtoll(entry->d_name, nullptr, 10);
    owner = PortOwner{pid, processExecutablePath(pid)};
  }
  ::closedir(proc);
  return owner;
}

}  // namespace platform
