#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace testsupport {
namespace {

// Serves as both the body and the header callback; returning size*count tells curl that every byte
// was taken.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// call_once makes curl_global_init run once, even when requests come from several threads.
void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Parses without exceptions, so a body that is not JSON gives a discarded value instead of
// throwing.
nlohmann::ordered_json HttpResult::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

HttpResult HttpClient::request(const std::string& method, const std::string& path, const std::string& body,
                               const HeaderList& headers) const {
  curlGlobalInit();
  HttpResult result;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // NOSIGNAL keeps curl's timeout off signals, and PATH_AS_IS sends the path without normalising
  // "../" segments.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A body is always attached to POST and PUT, so an empty one still goes out with Content-Length
  // 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* list = nullptr;
  // An empty "Expect:" removes curl's 100-continue header.
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Content-Type: application/json");
  if (!token_.empty()) list = curl_slist_append(list, ("authorization: Bearer " + token_).c_str());
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.rawHeaders);
  // On a transport failure the status stays 0, which tells "no reply" apart from an HTTP error
  // code.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);

  std::size_t start = 0;
  while (start < result.rawHeaders.size()) {
    auto end = result.rawHeaders.find("\r\n", start);
    if (end == std::string::npos) end = result.rawHeaders.size();
    // Lines without a colon, such as the status line or the blank end line, are skipped.
    // "Content-Type: text/html" becomes "content-type" → "text/html". A repeated name keeps its
    // last value.
    const std::string line = result.rawHeaders.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      result.headers[name] = value;
    }
    // The +2 steps past the CRLF.
    start = end + 2;
  }
  return result;
}

std::string HttpClient::login(const std::string& user, const std::string& password) {
  const nlohmann::json body = {{"username", user}, {"password", password}};
  const auto result = post("/api/auth/login", body.dump());
  const auto json = result.json();
  // On failure the previous token is kept and an empty string is returned.
  if (result.status != 200 || !json.is_object() || !json["data"].contains("token")) return {};
  token_ = json["data"]["token"].get<std::string>();
  return token_;
}

std::string rawExchange(int port, const std::string& bytes, bool halfClose,
                        std::chrono::milliseconds deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return out;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buffer[8192];
  // Polls in 100 ms slices so the deadline is checked often; recv returning 0 or less means the
  // peer closed or an error occurred.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace testsupport
