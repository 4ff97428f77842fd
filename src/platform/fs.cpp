/*
 * Path helpers, a descriptor owner, whole-file reading and an atomic replace, built on POSIX calls
 * and std::filesystem. writeFileAtomic relies on randomHex for a unique temporary name and on
 * errorText for the message of a failing errno. The other helpers stand alone and keep no shared
 * state.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto.h"

namespace platform {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileDescriptor::close() {
  // fd_ is cleared before the close, so the destructor never closes the same number again, even
  // when this close fails.
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

std::string executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::string executableDir() {
  return parentPath(executablePath());
}

bool isAbsolutePath(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::string joinPath(std::string_view base, std::string_view relative) {
  // Leading slashes of `relative` are stripped first, so ("a", "/b") gives "a/b" and not "a//b".
  // With an empty base the stripped relative part is returned alone: ("", "/x") gives "x".
  std::string out(base);
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (out.empty()) return std::string(relative);
  if (out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::string parentPath(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // A path with no slash has the current folder as parent ("f" gives "."). A slash at index 0
  // gives "/" ("/etc" gives "/"). Otherwise everything before the last slash is returned, so
  // "a/b/" gives "a/b".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool createDirectories(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The is_directory check makes success mean that a directory is really there, whether or not
  // create_directories had to make it.
  if (ec || !std::filesystem::is_directory(path, ec)) {
    if (error) *error = ec ? ec.message() : "not a directory";
    return false;
  }
  return true;
}

std::string errorText(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  return ::strerror_r(code, buffer, sizeof(buffer));
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only bad() marks a read failure. An empty file yields an empty string, not nullopt.
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

bool writeFileAtomic(const std::string& path, std::string_view content, std::string* error, unsigned mode) {
  // The temporary file sits in the same folder, so the later rename stays on one file system.
  // randomHex(6) adds 12 hex digits, which keeps concurrent writers of the same path apart.
  const std::string temporary = path + ".tmp-" + randomHex(6);
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  auto failWith = [&](int code) {
    if (error) *error = errorText(code);
    return false;
  };
  if (fd < 0) return failWith(errno);
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes at the offset `written`. An EINTR
  // is retried, and any other error removes the partial temporary file.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return failWith(code);
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync puts the bytes on disk before the rename makes `path` point at them. Otherwise a crash
  // could leave the new name on empty content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return failWith(code);
  }
  // rename replaces an existing `path` in one step. On failure the temporary file is unlinked, so
  // no stray ".tmp-" files remain.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    return failWith(code);
  }
  return true;
}

}  // namespace platform
