// One running server on a temporary root with an HTTP client: the fixture of end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "support/db_reader.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace testsupport {

class E2eServer {
 public:
  // `prepareRoot` runs before the start (write files into the root; the INI with the ports is already there).
  explicit E2eServer(const std::function<void(const std::string& root)>& prepareRoot = {})
      : process_(root_.path()), client_(process_.webPort()) {
    if (prepareRoot) prepareRoot(root_.path());
    started_ = process_.start();
  }
  ~E2eServer() {
    if (process_.running()) process_.stop();
  }

  bool started() const { return started_; }
  HttpClient& client() { return client_; }
  // A client of its own (no token).
  HttpClient newClient() const { return HttpClient(process_.webPort()); }
  ServerProcess& process() { return process_; }
  const TempDir& root() const { return root_; }
  Rows query(const std::string& sql) const { return queryRows(process_.databasePath(), sql); }
  std::string sharedSecret() const;

 private:
  TempDir root_;
  ServerProcess process_;
  HttpClient client_;
  bool started_ = false;
};

inline std::string E2eServer::sharedSecret() const {
  std::ifstream in(root_.file("zazidarore.config.json"));
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  return doc.is_object() ? doc.value("sharedSecret", "") : "";
}

}  // namespace testsupport
