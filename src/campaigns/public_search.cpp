#include "campaigns/public_search.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "campaigns/release_tokens.h"
#include "core/json.h"
#include "http/body.h"
#include "http/envelope.h"
#include "http/signing.h"
#include "platform/time.h"

namespace campaigns {
namespace {

using nlohmann::json;

std::optional<std::int64_t> wholeNumber(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return value.get<std::int64_t>();
}

// The member under the short key, else under the long one; nullptr when neither is usable.
const json* member(const json& doc, const char* shortKey, const char* longKey, bool (*usable)(const json&)) {
  for (const char* key : {shortKey, longKey}) {
    const auto it = doc.find(key);
    if (it != doc.end() && usable(*it)) return &*it;
  }
  return nullptr;
}

bool isString(const json& v) {
  return v.is_string();
}
bool isWhole(const json& v) {
  return wholeNumber(v).has_value();
}
bool isWholeOrNull(const json& v) {
  return v.is_null() || isWhole(v);
}
bool isArray(const json& v) {
  return v.is_array();
}

std::int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PublicRateLimiter& publicRateLimiter() {
  static PublicRateLimiter limiter;
  return limiter;
}

}  // namespace

std::string trimmedText(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string selectionPayload(const SelectionClaims& claims) {
  core::JsonWriter w;
  w.beginObject();
  w.field("u", claims.purpose);
  w.field("p", claims.personId);
  w.field("o", claims.organizationId);
  w.field("d", claims.primaryDepartmentId);
  w.key("s").beginArray();
  for (std::int64_t id : claims.scopeDepartmentIds) w.value(id);
  w.endArray();
  w.field("e", claims.expiresAt);
  w.endObject();
  return w.take();
}

std::optional<SelectionClaims> parseSelectionPayload(std::string_view payload) {
  const json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  SelectionClaims claims;
  if (const json* v = member(doc, "u", "purpose", isString)) claims.purpose = v->get<std::string>();
  if (const json* v = member(doc, "p", "personId", isWhole)) claims.personId = *wholeNumber(*v);
  if (const json* v = member(doc, "o", "organizationId", isWhole)) claims.organizationId = *wholeNumber(*v);
  if (const json* v = member(doc, "d", "primaryDepartmentId", isWholeOrNull)) {
    claims.primaryDepartmentId = wholeNumber(*v);
  }
  if (const json* v = member(doc, "s", "scopeDepartmentIds", isArray)) {
    for (const auto& element : *v) {
      if (auto id = wholeNumber(element)) claims.scopeDepartmentIds.push_back(*id);
    }
  }
  if (const json* v = member(doc, "e", "expiresAt", isString)) claims.expiresAt = v->get<std::string>();
  return claims;
}

bool selectionClaimsValid(const SelectionClaims& claims, std::string_view flow, const std::string& nowIso) {
  return claims.purpose == flow && claims.personId >= 1 && claims.organizationId >= 1 &&
         notExpired(claims.expiresAt, nowIso);
}

std::optional<SelectionClaims> readSelectionTokenWithKey(std::string_view key, std::string_view token,
                                                         std::string_view flow, const std::string& nowIso) {
  const auto payload = http::verifyToken(key, token);
  if (!payload) return std::nullopt;
  auto claims = parseSelectionPayload(*payload);
  if (!claims || !selectionClaimsValid(*claims, flow, nowIso)) return std::nullopt;
  return claims;
}

std::optional<SelectionClaims> readSelectionToken(std::string_view token, std::string_view flow) {
  if (token.empty()) return std::nullopt;
  const auto key = publicTokenKey(kSelectionTokenLabel);
  if (!key) return std::nullopt;
  return readSelectionTokenWithKey(*key, token, flow, platform::utcNowIso());
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
    }
    bool complete = i + length <= utf8.size();
    for (std::size_t k = 1; complete && k < length; ++k) {
      complete = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    }
    if (!complete) length = 1;  // a stray byte: one replacement character
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

core::Status validatePublicSearchName(const std::string& name) {
  if (utf16Length(name) < 2) return core::Status::refuse(400, "至少输入 2 个字符后才能匹配");
  if (name.find_first_of("*?%_[]") != std::string::npos) {
    return core::Status::refuse(400, "不支持通配符或模糊匹配");
  }
  return {};
}

bool PublicRateLimiter::allow(const std::string& key, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  if (!pruned_ || nowMs - lastPruneMs_ >= kWindowMs) prune(nowMs);
  auto [it, fresh] = windows_.try_emplace(key);
  Window& window = it->second;
  if (fresh || nowMs - window.startMs > kWindowMs) {
    window.startMs = nowMs;
    window.count = 0;
  }
  ++window.count;
  return window.count <= kLimit;
}

std::size_t PublicRateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

void PublicRateLimiter::prune(std::int64_t nowMs) {
  std::erase_if(windows_, [&](const auto& entry) { return nowMs - entry.second.startMs > kWindowMs; });
  lastPruneMs_ = nowMs;
  pruned_ = true;
}

std::string rateLimitAddress(const http::HttpRequest& request) {
  return http::limitAddress(request);
}

bool checkPublicRateLimit(std::string_view bucket, const http::HttpRequest& request) {
  return publicRateLimiter().allow(std::string(bucket) + "|" + rateLimitAddress(request), monotonicMs());
}

std::string departmentPath(const std::vector<directory::DepartmentRecord>& departments,
                           std::optional<std::int64_t> departmentId) {
  std::map<std::int64_t, const directory::DepartmentRecord*> byId;
  for (const auto& d : departments) byId[d.id] = &d;
  std::vector<std::string> names;
  std::set<std::int64_t> visited;
  std::optional<std::int64_t> current = departmentId;
  while (current && visited.insert(*current).second) {
    const auto it = byId.find(*current);
    if (it == byId.end()) break;
    names.push_back(it->second->name);
    current = it->second->parentDepartmentId;
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!path.empty()) path += " / ";
    path += *it;
  }
  return path;
}

std::vector<std::int64_t> departmentScopeForPerson(
    const directory::PersonRecord& person,
    const std::vector<directory::DepartmentRecord>& companyDepartments) {
  std::set<std::int64_t> known;
  for (const auto& d : companyDepartments) known.insert(d.id);
  std::set<std::int64_t> scope;
  const json metadata = json::parse(person.metadata, nullptr, false);
  if (metadata.is_object()) {
    const auto it = metadata.find("managedDepartmentIds");
    if (it != metadata.end() && it->is_array()) {
      for (const auto& element : *it) {
        if (auto id = wholeNumber(element); id && known.count(*id)) scope.insert(*id);
      }
    }
  }
  if (person.primaryDepartmentId && known.count(*person.primaryDepartmentId)) {
    scope.insert(*person.primaryDepartmentId);
  }
  return {scope.begin(), scope.end()};
}

std::vector<PublicCandidate> findPublicCandidates(storage::Db& db, const std::string& name,
                                                  std::string_view flow, const std::string& expiresAt) {
  std::map<std::int64_t, std::string> activeCompanies;
  for (const auto& company : directory::listCompanies(db)) {
    if (company.status == "active") activeCompanies[company.id] = company.name;
  }
  std::map<std::int64_t, std::vector<directory::DepartmentRecord>> departmentsOf;
  std::vector<PublicCandidate> candidates;
  for (const auto& person : directory::listPeople(db, {})) {
    if (person.employmentStatus != "active" || trimmedText(person.name) != name) continue;
    const auto company = activeCompanies.find(person.organizationId);
    if (company == activeCompanies.end()) continue;
    auto departments = departmentsOf.find(person.organizationId);
    if (departments == departmentsOf.end()) {
      departments =
          departmentsOf.emplace(person.organizationId, directory::listDepartments(db, person.organizationId))
              .first;
    }
    PublicCandidate candidate;
    candidate.claims.purpose = std::string(flow);
    candidate.claims.personId = person.id;
    candidate.claims.organizationId = person.organizationId;
    candidate.claims.primaryDepartmentId = person.primaryDepartmentId;
    candidate.claims.scopeDepartmentIds = departmentScopeForPerson(person, departments->second);
    candidate.claims.expiresAt = expiresAt;
    if (flow == kConfirmFlow && candidate.claims.scopeDepartmentIds.empty()) continue;
    candidate.name = person.name;
    candidate.organizationName = company->second;
    candidate.departmentPath = departmentPath(departments->second, person.primaryDepartmentId);
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

http::HttpResponse handlePublicSearch(const http::RequestContext& ctx, std::string_view bucket,
                                      std::string_view flow) {
  if (!checkPublicRateLimit(bucket, ctx.request)) {
    return http::refuse(core::Status::refuse(429, "请求过于频繁，请稍后再试"));
  }
  const std::string name = trimmedText(http::JsonBody::parse(ctx.request.body).text("name"));
  if (auto refusal = validatePublicSearchName(name); !refusal.ok()) return http::refuse(refusal);
  const auto key = publicTokenKey(kSelectionTokenLabel);
  if (!key) return http::refuse(signingUnavailable());

  const std::string expiresAt = isoFromNow(std::int64_t{24} * 3600);
  const auto candidates =
      storage::withDb([&](storage::Db& db) { return findPublicCandidates(db, name, flow, expiresAt); });
  core::JsonWriter w;
  w.beginObject();
  w.key("candidates").beginArray();
  for (const auto& candidate : candidates) {
    w.beginObject();
    w.field("selectionToken", http::signToken(*key, selectionPayload(candidate.claims)));
    w.field("name", candidate.name);
    w.field("organizationName", candidate.organizationName);
    w.field("departmentPath", candidate.departmentPath);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return http::okJson(w.take());
}

core::Status signingUnavailable() {
  return core::Status::refuse(503, "共享密钥为空，无法签发令牌");
}

}  // namespace campaigns
