#include "app/recovery.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json.h"
#include "core/log.h"
#include "http/password.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace app {
namespace {

using Json = nlohmann::json;

std::optional<std::string> stringMember(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ResetResult resetAdministrator(const std::optional<std::string>& username,
                               const std::optional<std::string>& password, bool mustChange) {
  core::RuntimeConfig config = core::loadRuntimeConfig();
  ResetResult result;
  result.username = username && !username->empty() ? *username : config.adminUsername;
  result.password = password && !password->empty() ? *password : platform::randomHex(12);
  config.adminUsername = result.username;
  config.adminPassword = http::hashPassword(result.password);
  config.adminPasswordMustChange = mustChange;
  if (!core::saveRuntimeConfig(config)) return result;
  if (!core::logPath().empty())
    core::appendLog("管理员凭据已通过恢复模式重置，请立即登录并妥善保管新的管理员口令。");
  result.ok = true;
  return result;
}

int runInteractiveRecovery(const std::vector<std::string>& args, std::ostream& out) {
  // The shell may split a fragment such as {"username": "ops", "password": "x y"} into several arguments:
  // read it from the whole command line, joined, from the first "{" to the last "}".
  std::string line;
  for (const auto& arg : args) line += (line.empty() ? "" : " ") + arg;
  std::optional<std::string> username;
  std::optional<std::string> password;
  if (const auto open = line.find('{'); open != std::string::npos) {
    const auto close = line.rfind('}');
    const Json doc = close == std::string::npos || close < open
                         ? Json(nullptr)
                         : Json::parse(line.substr(open, close - open + 1), nullptr, false);
    // A fragment that does not parse was meant to carry values: reset nothing rather than guess.
    if (doc.is_discarded() || !doc.is_object()) {
      out << "管理员恢复失败：命令行中的 JSON 片段无法解析。\n";
      return 1;
    }
    username = stringMember(doc, "username");
    password = stringMember(doc, "password");
  }
  const ResetResult result = resetAdministrator(username, password, true);
  if (!result.ok) return 1;
  out << "管理员恢复成功。\n\n用户名: " << result.username << "\n新口令: " << result.password
      << "\n\n首次登录后必须修改口令。\n";
  return 0;
}

int runFileRecovery(const std::string& requestPath, const std::optional<std::string>& resultPath) {
  ResetResult result;
  // Only a request that says what to set resets anything: an unreadable, malformed or partial file (a
  // mistyped path, a truncated copy) must not replace the password. An empty string asks for the default (the
  // configured name, a generated password).
  const auto text = platform::readFile(requestPath);
  const Json doc = text ? Json::parse(*text, nullptr, false) : Json();
  const auto username = stringMember(doc, "username");
  const auto password = stringMember(doc, "password");
  if (username && password) {
    bool mustChange = true;
    auto it = doc.find("requirePasswordChange");
    if (it != doc.end() && it->is_boolean() && !it->get<bool>()) mustChange = false;
    result = resetAdministrator(username, password, mustChange);
  }
  if (resultPath) {
    core::JsonWriter w;
    w.beginObject().field("success", result.ok);
    w.key("username");
    result.ok ? w.value(result.username) : w.null();
    w.key("password");
    result.ok ? w.value(result.password) : w.null();
    w.endObject();
    // It carries the clear-text password: readable by its owner only.
    platform::writeFileAtomic(*resultPath, w.str(), nullptr, 0600);
  }
  return result.ok ? 0 : 1;
}

}  // namespace app
