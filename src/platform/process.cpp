/*
 * Starts external programs with posix_spawnp and gathers their output through a pipe, reads
 * process facts from /proc, and talks to systemd through $NOTIFY_SOCKET and $INVOCATION_ID.
 * runCommand reads the child's combined output to the end and only then reaps it. The systemd
 * helpers only read the environment and keep no state.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace platform {

int runCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the child. Only the dup2 copies on stdout and stderr
  // survive exec, because dup2 clears the flag on the new descriptor.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must drop its write end before reading. Otherwise read would never see end of
  // stream, since a writer would stay open in this process.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // Zero marks end of stream, once every writer has closed. Any other read error also stops
    // collecting.
    if (n <= 0) break;
    if (output) output->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  // The child is reaped only after its output has been drained, so it never blocks on a full pipe.
  // An EINTR is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1, the same value as a failure to start.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::int64_t currentProcessId() {
  return static_cast<std::int64_t>(::getpid());
}

std::string processExecutablePath(std::int64_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : path.string();
}

void systemdNotify(const std::string& state) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is never changed while the server runs
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  if (socketPath == nullptr || socketPath[0] == '\0') return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  // The path must leave room in sun_path. Its length, not a terminator, bounds the address passed
  // to sendto.
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socketPath, length);
  // A leading '@' names a Linux abstract socket. Its first byte becomes NUL while the length stays
  // the same, so the bytes after it still form the name.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  // A fresh datagram socket is used on each call. The sendto result is not checked, so the notice
  // is sent at most once and silently lost on failure.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(fd);
}

bool startedBySystemd() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment is never changed while the server runs
  const char* id = std::getenv("INVOCATION_ID");
  // An empty INVOCATION_ID counts the same as an absent one.
  return id != nullptr && id[0] != '\0';
}

}  // namespace platform
