/*
 * Runs the server binary as a child process and waits for it. `spawn` forks, applies the optional
 * descriptor limit, sends standard output and error to a file, and execs the binary. `waitExit`
 * reaps it within a deadline or kills it. `runServer` uses both for one complete run.
 * `ServerProcess` writes the port INI when it is built and starts the child on demand. `running()`
 * reaps a finished child and caches its code in `exitCode_`, which `stop` then reuses instead of
 * waiting on a pid that is already gone.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/files.h"

namespace testsupport {
namespace {

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// Returns the child's pid to the parent, or -1 when fork fails. The child never returns: it exits
// 126 when the limit cannot be set and 127 when execv fails.
pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& outputPath, std::optional<int> descriptorLimit = std::nullopt) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (descriptorLimit) {
    const rlimit limit{static_cast<rlim_t>(*descriptorLimit), static_cast<rlim_t>(*descriptorLimit)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
  }
  // When the file cannot be opened, the child keeps the parent's standard output and error.
  const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // If descriptors 0 to 2 were closed, `out` can itself be 1 or 2, and closing it would undo the
    // redirection just made.
    if (out > STDERR_FILENO) ::close(out);
  }
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("NOTIFY_SOCKET");
  // These are applied after the two unsets with overwrite on, so a test can still set either
  // variable itself.
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
  std::vector<char*> argv;
  // execv takes non-const char pointers, hence the mutable static string and the copy of the const
  // `args`.
  static std::string binary = TAVIK_SERVER_BINARY;
  argv.push_back(binary.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// Polls every 20 ms and returns the exit status, or -1 for a death by signal. Past the deadline it
// sends SIGKILL and blocks until the child is reaped, so no zombie is left behind.
int waitExit(pid_t pid, std::chrono::milliseconds deadline) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

// Ports come from below the kernel's ephemeral range (32768 and up), where the test's own client connections
// take their local ports: a port that was free a moment ago there can be taken by an outgoing connection
// before the server binds it. Random picks keep parallel test processes apart.
int freePort() {
  // The engine and mutex are shared by every call, and the lock keeps threads from drawing from
  // the engine at once.
  static std::mutex mutex;
  static std::mt19937 random{std::random_device{}()};
  const std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // A successful bind on every address shows the port is free only at this moment, because the
    // socket is closed right after.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000");
}

// Checks once more after the deadline, so a condition that became true during the last 20 ms sleep
// still counts.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

ProcessResult runServer(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        std::chrono::seconds deadline) {
  // The scratch directory and its output file are removed when this returns, so the output is read
  // first.
  TempDir scratch;
  const std::string outputPath = scratch.file("output.txt");
  const pid_t pid = spawn(args, env, outputPath);
  ProcessResult result;
  result.exitCode = waitExit(pid, deadline);
  result.output = readText(outputPath);
  return result;
}

ServerProcess::ServerProcess(std::string root, std::optional<int> webPort)
    : root_(std::move(root)), webPort_(webPort.value_or(freePort())), trayPort_(freePort()) {
  outputPath_ = root_ + "/server-output.txt";
  // Truncates any existing file of this name, leaving only the runtime section with the two chosen
  // ports.
  std::ofstream ini(root_ + "/zazidarore-native.ini", std::ios::trunc);
  ini << "[runtime]\nwebPort=" << webPort_ << "\ntraySocketPort=" << trayPort_ << "\n";
}

ServerProcess::~ServerProcess() {
  // A server still tracked at destruction is killed outright rather than asked to stop.
  if (pid_ > 0) stop(SIGKILL);
}

bool ServerProcess::start(bool waitForPort, const std::map<std::string, std::string>& env, bool console) {
  // Drops the cached code of an earlier run so that `running()` polls the new child.
  exitCode_.reset();
  std::vector<std::string> args = {"--root", root_};
  if (console) args.insert(args.begin(), "--console");
  pid_ = spawn(args, env, outputPath_, descriptorLimit_);
  if (pid_ <= 0) return false;
  if (!waitForPort) return running();
  // The condition also ends the wait when the process exits; the trailing `running()` then turns
  // that early exit into false.
  return waitFor([&] { return canConnect(webPort_) || !running(); }) && running();
}

int ServerProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  int code = -1;
  // The child was already reaped by `running()`, so no signal is sent and the cached code is
  // returned.
  if (exitCode_) {
    code = *exitCode_;
  } else {
    ::kill(pid_, signal);
    code = waitExit(pid_, std::chrono::seconds(30));
  }
  // Clearing the pid makes the destructor and later `stop` calls do nothing.
  pid_ = -1;
  exitCode_.reset();
  return code;
}

bool ServerProcess::running() const {
  if (pid_ <= 0 || exitCode_) return false;
  int status = 0;
  // A result of 0 means the child has not changed state; any other result is taken as an exit and
  // cached.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

// Reads the file again on each call, so the result holds everything written so far.
std::string ServerProcess::output() const {
  return readText(outputPath_);
}

}  // namespace testsupport
