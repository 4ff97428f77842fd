/*
 * Manages the account a service runs as. It looks the account up with getpwnam_r, creates it by
 * running useradd, hands it a folder tree, and predicts its access from stat mode bits. allows is
 * the shared rule behind accountMay and unreachableFolder: uid 0 passes everything, and otherwise
 * exactly one permission class is chosen, owner before group before other.
 */
#include "platform/service_account.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace platform {
namespace {

// otherBits is given in the "other" position and shifted into the chosen class. For the file's
// owner S_IXOTH (01) becomes 0100, and for the group 010. Every requested bit must be set. Only
// the account's primary gid is compared with the file's group.
bool allows(const struct stat& info, const Account& account, unsigned otherBits) {
  if (account.uid == 0) return true;
  unsigned shift = 0;
  if (info.st_uid == account.uid) {
    shift = 6;
  } else if (info.st_gid == account.gid) {
    shift = 3;
  }
  return (info.st_mode & (otherBits << shift)) == (otherBits << shift);
}

}  // namespace

bool runningAsRoot() {
  return ::geteuid() == 0;
}

std::optional<Account> lookupAccount(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  // A nonzero return, including a buffer too small for the entry, is reported as no account, just
  // like a name that is not found.
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return Account{found->pw_uid, found->pw_gid};
}

bool createSystemAccount(const std::string& name, std::string* error) {
  std::string output;
  const int code = runCommand({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                               "/nonexistent", "--shell", "/usr/sbin/nologin", name},
                              &output);
  if (code == 0) return true;
  if (error) {
    *error = code < 0 ? "useradd could not be run" : "useradd exited with " + std::to_string(code);
    // Only the first line of useradd's output is appended, which keeps the message on one line.
    if (!output.empty()) *error += ": " + output.substr(0, output.find('\n'));
  }
  return false;
}

bool changeOwnerTree(const std::string& path, const Account& account, std::string* error) {
  namespace fs = std::filesystem;
  auto own = [&](const fs::path& p) {
    // lchown changes a symbolic link itself, never its target.
    if (::lchown(p.c_str(), account.uid, account.gid) == 0) return true;
    if (error) *error = "chown " + p.string() + ": " + errorText(errno);
    return false;
  };
  if (!own(path)) return false;
  std::error_code ec;
  // Symbolic links are owned as links and never followed, so nothing outside the tree changes hands.
  for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    // The walk stops at the first failure. Entries already handled keep their new owner.
    if (!own(it->path())) return false;
  }
  if (ec) {
    if (error) *error = "listing " + path + ": " + ec.message();
    return false;
  }
  return true;
}

bool accountMay(const std::string& path, const Account& account, unsigned otherBits) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && allows(info, account, otherBits);
}

std::optional<std::string> unreachableFolder(const std::string& path, const Account& account) {
  namespace fs = std::filesystem;
  std::vector<fs::path> chain;
  // lexically_normal removes "." and ".." as text only. Walking up parent_path gives, for
  // "/opt/app/bin", the chain "/opt/app/bin", "/opt/app", "/opt", "/". A relative path ends when
  // its parent becomes empty.
  for (fs::path p = fs::path(path).lexically_normal(); !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  // The chain is checked from the root downward, so the folder reported is the outermost one that
  // blocks.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat info {};
    // A component that cannot be stat'ed, for example one that does not exist, is returned as
    // unreachable.
    if (::stat(it->c_str(), &info) != 0) return it->string();
    // Only folders need search permission, so the final file of the path is passed over.
    if (!S_ISDIR(info.st_mode)) continue;
    if (!allows(info, account, S_IXOTH)) return it->string();
  }
  return std::nullopt;
}

}  // namespace platform
