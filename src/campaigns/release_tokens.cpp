/*
 * Reads and updates release_tokens rows, and issues and checks the signed collector access token.
 * Row reads share kTokenColumns and readRow, whose column positions must stay in step. Status
 * changes are conditional UPDATEs that report success through db.changes(). The access token is a
 * JSON claim set signed with a key from publicTokenKey. Verification recomputes that key, checks
 * the signature, then checks mode, id, token text and expiry. clientBaseUrlFor replaces a loopback
 * host in the configured base URL with this machine's address and web port.
 */
#include "campaigns/release_tokens.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/config.h"
#include "core/json.h"
#include "http/signing.h"
#include "packages/packages.h"
#include "platform/net.h"
#include "platform/time.h"

namespace campaigns {
namespace {

// The COALESCEs give a NULL status the value "active" and a NULL count the value 0. The trailing
// space lets callers append a WHERE clause directly, and readRow reads these columns by position.
constexpr const char* kTokenColumns =
    "SELECT id, batch_id, plan_item_id, organization_id, organization_name, department_name, person_id, "
    "employee_no, person_name, batch_name, batch_code, token, COALESCE(status, 'active'), note, expires_at, "
    "COALESCE(download_count, 0), last_downloaded_at, created_at, updated_at FROM release_tokens ";

ReleaseToken readRow(const storage::Statement& q) {
  ReleaseToken t;
  t.id = q.int64(0);
  t.batchId = q.optionalInt64(1);
  t.planItemId = q.optionalInt64(2);
  t.organizationId = q.optionalInt64(3);
  t.organizationName = q.optionalText(4);
  t.departmentName = q.optionalText(5);
  t.personId = q.optionalInt64(6);
  t.employeeNo = q.optionalText(7);
  t.personName = q.optionalText(8);
  t.batchName = q.optionalText(9);
  t.batchCode = q.optionalText(10);
  t.token = q.optionalText(11);
  t.status = q.text(12);
  t.note = q.optionalText(13);
  t.expiresAt = q.optionalText(14);
  t.downloadCount = q.int64(15);
  t.lastDownloadedAt = q.optionalText(16);
  t.createdAt = q.text(17);
  t.updatedAt = q.text(18);
  return t;
}

// The whole number of a JSON member, when it is one.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  // is_number_integer also accepts unsigned values. One above the int64 maximum would not fit
  // get<std::int64_t>, so it is refused rather than wrapped; floating values are refused as well.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

std::string stringMember(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  // A missing or non-string member gives the empty string, which the claim checks then reject.
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::optional<std::string> publicTokenKey(std::string_view label) {
  // The runtime configuration is loaded on every call, so a changed shared secret takes effect
  // with the next key.
  return http::tokenKey(label, core::loadRuntimeConfig().sharedSecret);
}

bool notExpired(const std::string& expiresAt, const std::string& nowIso) {
  // An empty or unparseable value on either side counts as expired. Because of >=, an expiry equal
  // to now is still valid.
  if (expiresAt.empty()) return false;
  const auto expiry = platform::parseTimestamp(expiresAt);
  const auto now = platform::parseTimestamp(nowIso);
  if (!expiry || !now) return false;
  return *expiry >= *now;
}

std::string isoFromNow(std::int64_t seconds) {
  return platform::utcIso(platform::nowSeconds() + static_cast<std::time_t>(seconds));
}

std::string effectiveReleaseTokenStatus(const ReleaseToken& token, const std::string& nowIso) {
  std::string stored = token.status.empty() ? "active" : token.status;
  // Only an active token can turn expired. Any other stored status is returned as stored, and so
  // is an active token with no expiry or an empty one.
  if (stored != "active" || !token.expiresAt || token.expiresAt->empty()) return stored;
  const auto expiry = platform::parseTimestamp(*token.expiresAt);
  const auto now = platform::parseTimestamp(nowIso);
  // Text that is no time is compared as text, the way the stored form was always compared.
  const bool past = expiry && now ? *expiry < *now : *token.expiresAt < nowIso;
  return past ? "expired" : stored;
}

std::optional<ReleaseToken> findReleaseTokenByToken(storage::Db& db, std::string_view token) {
  if (token.empty()) return std::nullopt;
  // If several rows carry the same token text, the highest id wins.
  auto q = db.prepare(std::string(kTokenColumns) + "WHERE token = ? ORDER BY id DESC LIMIT 1");
  q.bind(1, token);
  if (!q.next()) return std::nullopt;
  return readRow(q);
}

std::optional<ReleaseToken> findReleaseTokenById(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(std::string(kTokenColumns) + "WHERE id = ?");
  q.bind(1, id);
  if (!q.next()) return std::nullopt;
  return readRow(q);
}

bool transitionReleaseTokenStatus(storage::Db& db, std::int64_t id, const std::string& newStatus,
                                  const std::string& note, const std::string& expectedStatus) {
  auto q = db.prepare(
      "UPDATE release_tokens SET status = ?, note = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND COALESCE(status, 'active') = ?");
  q.bind(1, newStatus).bind(2, note).bind(3, id).bind(4, expectedStatus);
  // run() can succeed without touching a row when the id is unknown or the status no longer equals
  // expectedStatus. changes() > 0 turns that into false, so of two callers racing on the same
  // transition only one sees true.
  return q.run() && db.changes() > 0;
}

bool countReleaseTokenDownload(storage::Db& db, std::int64_t id) {
  auto q = db.prepare(
      "UPDATE release_tokens SET download_count = COALESCE(download_count, 0) + 1, "
      "last_downloaded_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  q.bind(1, id);
  // False when no row has this id.
  return q.run() && db.changes() > 0;
}

std::string formatReleaseTokenNonce(std::uint64_t fileTime, std::uint64_t counter) {
  // 32 hex digits plus the terminating NUL. Each value is zero-padded to 16 digits, which holds
  // any 64-bit number, so the nonce is always 32 characters. For fileTime 0x1A and counter 2 it is
  // 000000000000001a followed by 0000000000000002.
  char buffer[33];
  std::snprintf(buffer, sizeof(buffer), "%016llx%016llx", static_cast<unsigned long long>(fileTime),
                static_cast<unsigned long long>(counter));
  return buffer;
}

std::string nextReleaseTokenNonce() {
  static std::atomic<std::uint64_t> counter{0};
  // 100 ns steps between 1601-01-01 and 1970-01-01.
  constexpr std::uint64_t kEpochOffset = 116444736000000000ULL;
  const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Nanoseconds since 1970 divided by 100 give 100 ns steps, and the offset then moves the origin.
  const std::uint64_t fileTime = static_cast<std::uint64_t>(since1970 / 100) + kEpochOffset;
  // fetch_add returns the value before the increment, so the first nonce of the process uses
  // counter 1. The atomic keeps counters distinct across threads even when two calls read the same
  // clock value.
  return formatReleaseTokenNonce(fileTime, counter.fetch_add(1) + 1);
}

std::string signCollectorAccessToken(std::string_view key, std::int64_t releaseTokenId,
                                     const std::string& releaseToken, const std::string& expiresAt) {
  core::JsonWriter w;
  w.beginObject();
  w.field("mode", "public-collector-session");
  w.field("releaseTokenId", releaseTokenId);
  w.field("releaseToken", releaseToken);
  w.field("expiresAt", expiresAt);
  w.endObject();
  // signToken signs the JSON text; verifyCollectorAccessToken reads these four members back by
  // name.
  return http::signToken(key, w.str());
}

std::optional<CollectorAccessClaims> verifyCollectorAccessToken(std::string_view token) {
  const auto key = publicTokenKey(kCollectorAccessTokenLabel);
  if (!key) return std::nullopt;
  const auto payload = http::verifyToken(*key, token);
  if (!payload) return std::nullopt;
  // Parsing with exceptions off yields a discarded value on bad text, and that value fails the
  // is_object test.
  const auto doc = nlohmann::json::parse(*payload, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  CollectorAccessClaims claims;
  claims.mode = stringMember(doc, "mode");
  // A missing or non-integer id becomes 0, which the check below rejects.
  claims.releaseTokenId = wholeNumber(doc, "releaseTokenId").value_or(0);
  claims.releaseToken = stringMember(doc, "releaseToken");
  claims.expiresAt = stringMember(doc, "expiresAt");
  if (claims.mode != "public-collector-session" || claims.releaseTokenId <= 0 ||
      claims.releaseToken.empty() || !notExpired(claims.expiresAt, platform::utcNowIso())) {
    return std::nullopt;
  }
  return claims;
}

std::string clientBaseUrlFor(const std::string& publicBaseUrl, const std::string& machineAddress,
                             std::uint32_t webPort) {
  const auto schemeEnd = publicBaseUrl.find("://");
  // Without a scheme the authority starts at position 0.
  const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  std::size_t authorityEnd = publicBaseUrl.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = publicBaseUrl.size();
  std::string_view authority(publicBaseUrl.data() + authorityStart, authorityEnd - authorityStart);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // A bracketed IPv6 host keeps its port here, so it never equals either loopback name.
  if (!host.empty() && host.front() != '[') {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  }
  const std::string name = lowered(std::string(host));
  // Only these exact names are replaced; other 127.x addresses and [::1] pass through unchanged.
  if (name != "127.0.0.1" && name != "localhost") return publicBaseUrl;
  return publicBaseUrl.substr(0, authorityStart) + machineAddress + ":" + std::to_string(webPort) +
         publicBaseUrl.substr(authorityEnd);
}

std::string clientBaseUrl() {
  // The configuration and the ini settings are read on every call.
  const core::RuntimeConfig config = core::loadRuntimeConfig();
  return clientBaseUrlFor(config.publicBaseUrl, platform::primaryIPv4(),
                          core::currentNativeIniSettings().webPort);
}

std::string activeRuntimeVersion(storage::Db& db) {
  return packages::activeVersion(db);
}

std::optional<std::int64_t> insertReleaseToken(storage::Db& db, const NewReleaseToken& row,
                                               std::string* error) {
  // status and download_count are fixed in the SQL, so only 15 values are bound.
  auto q = db.prepare(
      "INSERT INTO release_tokens (batch_id, plan_item_id, organization_id, organization_name, "
      "department_name, "
      "person_id, employee_no, person_name, batch_name, batch_code, token, status, note, expires_at, "
      "download_count, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, 0, ?, ?)");
  q.bind(1, row.batchId).bindOptional(2, row.planItemId).bind(3, row.organizationId);
  q.bindOptional(4, row.organizationName).bindOptional(5, row.departmentName).bind(6, row.personId);
  q.bindOptional(7, row.employeeNo).bindOptional(8, row.personName);
  q.bindOptional(9, row.batchName).bindOptional(10, row.batchCode);
  q.bind(11, row.token).bind(12, row.note).bind(13, row.expiresAt);
  // The creation time fills both created_at and updated_at.
  q.bind(14, row.createdAt).bind(15, row.createdAt);
  if (!q.run(error)) return std::nullopt;
  // lastInsertId is read straight after the insert, while the caller still holds the lock.
  return db.lastInsertId();
}

}  // namespace campaigns
