// What the benchmarks share: the real server binary started on a temporary root, HTTP requests over libcurl,
// temporary roots and number formatting. Header-only; each benchmark is one translation unit.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

// Writes "program: message" to stderr and exits with status 1 without unwinding, so local objects
// such as a Server are not destroyed.
[[noreturn]] inline void die(const std::string& program, const std::string& message) {
  std::cerr << program << ": " << message << "\n";
  std::exit(1);
}

// Binding to port 0 on loopback lets the kernel pick a free port, and getsockname reads it back.
// The socket is closed before returning so the server can bind that port itself.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Succeeds only once something listens on the port; the Server constructor polls it during
// startup.
inline bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// The server binary on `root` (console mode, free ports in the INI file); stopped with SIGINT on
// destruction.
class Server {
 public:
  // Writes the INI file into root, forks and execs the binary, then waits until the web port
  // accepts connections.
  Server(const std::string& binary, const std::string& root) : root_(root) {
    webPort_ = freePort();
    std::ofstream ini(root + "/zazidarore-native.ini", std::ios::trunc);
    // Two ports come from freePort: the web port, kept for requests, and one for the tray socket.
    ini << "[runtime]\nwebPort=" << webPort_ << "\ntraySocketPort=" << freePort() << "\n";
    ini.close();
    const auto started = Clock::now();
    pid_ = ::fork();
    // Child process: sends its output to root/server-output.txt, then execs the server.
    if (pid_ == 0) {
      const int out = ::open((root + "/server-output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::unsetenv("INVOCATION_ID");
      ::unsetenv("NOTIFY_SOCKET");
      // execv takes non-const char*, so the arguments are copied into mutable strings.
      std::string path = binary;
      std::string console = "--console";
      std::string rootFlag = "--root";
      std::string rootPath = root;
      char* argv[] = {path.data(), console.data(), rootFlag.data(), rootPath.data(), nullptr};
      ::execv(path.c_str(), argv);
      ::_exit(127);
    }
    // Startup may take up to ten minutes. Polling every 2 ms keeps startSeconds close to the
    // moment the port opens.
    const auto deadline = started + std::chrono::minutes(10);
    while (!canConnect(webPort_)) {
      int status = 0;
      // A child that has already exited, including an exec failure with status 127, ends the run
      // instead of waiting for the deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        die("server", "the server exited; see " + root + "/server-output.txt");
      if (Clock::now() > deadline) die("server", "the server did not open its port");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Includes fork and exec time, since started is taken before the fork.
    startSeconds_ = std::chrono::duration<double>(Clock::now() - started).count();
  }
  // Requests shutdown with SIGINT and polls every 20 ms for up to 60 seconds. After that it sends
  // SIGKILL and blocks in waitpid, so the child is reaped either way.
  ~Server() {
    ::kill(pid_, SIGINT);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Copying is deleted so that only one object signals and reaps the process.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return webPort_; }
  // From the start of the process to its port accepting connections.
  double startSeconds() const { return startSeconds_; }
  // Peak resident set size so far, in MiB.
  double peakMemoryMiB() const {
    // Reads the VmHWM line from the status file: "VmHWM:  204800 kB" gives 200.0, since std::stod
    // skips the spaces and stops at " kB". Returns -1 when the file or the line is absent.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
  }

 private:
  std::string root_;
  int webPort_ = 0;
  pid_t pid_ = -1;
  double startSeconds_ = 0;
};

struct Reply {
  // Stays 0 when the transfer fails, so callers comparing it with 200 treat the failure as an
  // error.
  long status = 0;
  std::string body;  // kept only when asked
  // Counts every body byte, whether or not the body is kept.
  std::size_t bytes = 0;
  double ms = 0;
};

namespace detail {
struct Sink {
  Reply* reply;
  bool keep;
};
// libcurl write callback. Returning size * count tells libcurl all bytes were taken; any other
// value would abort the transfer.
inline size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->reply->bytes += size * count;
  if (sink->keep) sink->reply->body.append(data, size * count);
  return size * count;
}
}  // namespace detail

// One request on a new connection; `headers` are "Name: value" lines besides the JSON content type and the
// bearer token.
inline Reply request(int port, const std::string& method, const std::string& path, const std::string& token,
                     const std::string& body = "", bool keepBody = false,
                     const std::vector<std::string>& headers = {}) {
  // A new easy handle per call, so each request opens its own connection and the timing includes
  // connecting.
  Reply reply;
  detail::Sink sink{&reply, keepBody};
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  // The authorization header is added only for a non-empty token; login passes an empty one.
  if (!token.empty()) list = curl_slist_append(list, ("authorization: Bearer " + token).c_str());
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A single request may take up to 600 seconds, which leaves room for large lists and exports.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  if (!body.empty()) {
    // CURLOPT_POSTFIELDS does not copy the data, so body must stay alive until curl_easy_perform
    // returns. It does, being a reference parameter.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The time covers only curl_easy_perform: connecting, sending and receiving the full body.
  const auto started = Clock::now();
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// The administrator token of the default credentials.
inline std::string login(int port) {
  // Posts the default administrator credentials and keeps the body so the token can be read from
  // it.
  const Reply r =
      request(port, "POST", "/api/auth/login", "", R"({"username":"admin","password":"zamek"})", true);
  // Parsing without exceptions turns bad JSON into a discarded value. That value fails is_object,
  // and the run ends, printing the body.
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !doc.is_object()) die("login", "login failed: " + r.body);
  return doc["data"]["token"].get<std::string>();
}

// A new directory under $TMPDIR (else /tmp).
inline std::string tempRoot(const std::string& name) {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
  // mkdtemp replaces the six X characters in place and creates the directory, so pattern becomes
  // the new path.
  if (::mkdtemp(pattern.data()) == nullptr) die(name, "mkdtemp failed");
  return pattern;
}

inline std::string fixed(double value, int decimals = 1) {
  char text[64];
  // fixed(3.14159, 2) gives "3.14"; the default of one decimal gives "3.1".
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

// The value at quantile q (0..1) of unsorted samples.
inline double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Rounds q * (n - 1) to the nearest index. For n 5 and q 0.9, 3.6 + 0.5 truncates to 4, the
  // largest sample; std::min guards against q above 1.
  const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

}  // namespace benchsupport
