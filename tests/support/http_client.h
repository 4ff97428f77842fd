// An HTTP client for end-to-end tests (libcurl), plus a raw TCP exchange for requests curl would not send.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

struct HttpResult {
  long status = 0;
  std::string body;
  std::string rawHeaders;
  std::map<std::string, std::string> headers;  // names lower-cased

  nlohmann::ordered_json json() const;
  bool hasHeader(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::vector<std::string>;  // "Name: value"

class HttpClient {
 public:
  explicit HttpClient(int port) : port_(port) {}

  HttpResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     const HeaderList& headers = {}) const;
  HttpResult get(const std::string& path, const HeaderList& headers = {}) const {
    return request("GET", path, "", headers);
  }
  HttpResult post(const std::string& path, const std::string& body, const HeaderList& headers = {}) const {
    return request("POST", path, body, headers);
  }
  HttpResult put(const std::string& path, const std::string& body, const HeaderList& headers = {}) const {
    return request("PUT", path, body, headers);
  }
  HttpResult del(const std::string& path, const HeaderList& headers = {}) const {
    return request("DELETE", path, "", headers);
  }

  // Sent as "authorization: Bearer <token>" with every request when set.
  void setToken(std::string token) { token_ = std::move(token); }
  // Logs in and keeps the token; returns it (empty when the login failed).
  std::string login(const std::string& user = "admin", const std::string& password = "zamek");
  int port() const { return port_; }

 private:
  int port_;
  std::string token_;
};

// Writes `bytes` to 127.0.0.1:port, half-closes when asked, and reads until the server closes or the
// deadline.
std::string rawExchange(int port, const std::string& bytes, bool halfClose = true,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace testsupport
