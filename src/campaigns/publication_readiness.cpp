/*
 * Checks whether the collector can be released. pointsAtLoopback rejects a public base URL that
 * leads back to the server's own machine. assessReleaseReadiness combines that result with three
 * existence flags from the caller and adds one message for each failed check.
 */
#include "campaigns/publication_readiness.h"

#include <algorithm>
#include <cctype>

namespace campaigns {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // Casting through unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of "scheme://[user@]host[:port][/...]", lower-cased; brackets of an IPv6 literal kept.
std::string hostOf(std::string_view url) {
  std::string text = lowered(url);
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text.erase(0, scheme + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = text.rfind('@'); at != std::string::npos) text.erase(0, at + 1);
  if (!text.empty() && text.front() == '[') return text.substr(0, text.find(']') + 1);
  return text.substr(0, text.find(':'));
}

bool isIpv4Loopback(const std::string& host) {
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

bool pointsAtLoopback(std::string_view baseUrl) {
  const std::string text = lowered(baseUrl);
  // This substring test catches the two names anywhere in the URL, including a path or query,
  // before the host is parsed.
  if (text.find("127.0.0.1") != std::string::npos || text.find("localhost") != std::string::npos) return true;
  const std::string host = hostOf(baseUrl);
  return host == "[::1]" || isIpv4Loopback(host);
}

ReleaseReadiness assessReleaseReadiness(std::string_view publicBaseUrl, bool configFileExists,
                                        bool databaseFileExists, bool collectorSourceFound) {
  ReleaseReadiness r;
  r.publicBaseUrlOk = !pointsAtLoopback(publicBaseUrl);
  r.configFileOk = configFileExists;
  r.sqliteOk = databaseFileExists;
  r.collectorTemplateOk = collectorSourceFound;
  if (!r.publicBaseUrlOk) r.issues.push_back("publicBaseUrl 仍指向本机回环地址");
  if (!r.configFileOk) r.issues.push_back("配置文件不存在");
  if (!r.sqliteOk) r.issues.push_back("SQLite 数据库文件不存在");
  if (!r.collectorTemplateOk) r.issues.push_back("采集器模板不存在");
  return r;
}

}  // namespace campaigns
