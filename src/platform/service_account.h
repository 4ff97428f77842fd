// The system account a service runs as: looking it up, creating it, handing it a folder tree and checking
// what it can reach. Creating accounts and changing owners need root. Thread-safe.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

namespace platform {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

bool runningAsRoot();
std::optional<Account> lookupAccount(const std::string& name);
// A system account with its own group, no home folder and no login shell.
bool createSystemAccount(const std::string& name, std::string* error = nullptr);
// Changes the owner of `path` and everything below it without following symbolic links; modes stay.
bool changeOwnerTree(const std::string& path, const Account& account, std::string* error = nullptr);
// Whether the account has the permission `otherBits` (S_IROTH, S_IWOTH, S_IXOTH, combined) on `path`,
// taken from the owner, group or other class of its mode as the kernel would choose (ACLs are not read).
bool accountMay(const std::string& path, const Account& account, unsigned otherBits);
// The first folder on the way to `path` (its ancestors, and `path` itself when it is a folder) that the
// account may not search, judged by owner, group and mode bits; nullopt when it reaches it.
std::optional<std::string> unreachableFolder(const std::string& path, const Account& account);

}  // namespace platform
