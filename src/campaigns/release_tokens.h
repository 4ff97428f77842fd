// Release tokens: the personal credential an employee's collector package carries, its states, and the signed
// collector access token the handshake hands out. Used by the public pages, the package downloads and the
// public upload. Functions taking a `Db` need a held guard; the others take the lock themselves or none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace campaigns {

struct ReleaseToken {
  std::int64_t id = 0;
  std::optional<std::int64_t> batchId;
  std::optional<std::int64_t> planItemId;
  std::optional<std::int64_t> organizationId;
  std::optional<std::string> organizationName;
  std::optional<std::string> departmentName;
  std::optional<std::int64_t> personId;
  std::optional<std::string> employeeNo;
  std::optional<std::string> personName;
  std::optional<std::string> batchName;
  std::optional<std::string> batchCode;
  std::optional<std::string> token;
  std::string status;  // stored; NULL reads as "active"
  std::optional<std::string> note;
  std::optional<std::string> expiresAt;
  std::int64_t downloadCount = 0;
  std::optional<std::string> lastDownloadedAt;
  std::string createdAt;
  std::string updatedAt;
};

// "expired" for an active token past its expiry, else the stored status.
std::string effectiveReleaseTokenStatus(const ReleaseToken& token, const std::string& nowIso);
std::optional<ReleaseToken> findReleaseTokenByToken(storage::Db& db, std::string_view token);
std::optional<ReleaseToken> findReleaseTokenById(storage::Db& db, std::int64_t id);
// Conditional change: true only when the row had `expectedStatus` (NULL read as "active") and was changed.
bool transitionReleaseTokenStatus(storage::Db& db, std::int64_t id, const std::string& newStatus,
                                  const std::string& note, const std::string& expectedStatus);
// Counts one package download.
bool countReleaseTokenDownload(storage::Db& db, std::int64_t id);

struct CollectorAccessClaims {
  std::string mode;
  std::int64_t releaseTokenId = 0;
  std::string releaseToken;
  std::string expiresAt;
};
// Valid signature, mode "public-collector-session", a token id and text, not expired. Takes the lock briefly
// (signing key); call without holding it.
std::optional<CollectorAccessClaims> verifyCollectorAccessToken(std::string_view token);

// The client-facing base URL: the configured public base URL with a loopback host replaced by this machine's
// address and the web port.
std::string clientBaseUrl();

// Additions used by the public pages, the batch routes and their tests.

// Labels of the signing-key families: a token of one family never verifies as another.
inline constexpr std::string_view kSelectionTokenLabel = "selection:";
inline constexpr std::string_view kReleaseTokenLabel = "release:";
inline constexpr std::string_view kCollectorAccessTokenLabel = "collector-access:";
// The family's key from the server key and the configured shared secret; nullopt when the secret is empty or
// the database is unavailable. Takes the lock briefly; call without holding it.
std::optional<std::string> publicTokenKey(std::string_view label);

// "Not expired": `expiresAt` is set and not earlier than now. Both stored time forms are read; text that is
// no time counts as expired.
bool notExpired(const std::string& expiresAt, const std::string& nowIso);
// Now plus `seconds`, in "%Y-%m-%dT%H:%M:%SZ".
std::string isoFromNow(std::int64_t seconds);

// 16 hex digits of the system time in 100 ns steps since 1601-01-01, then 16 of the process-wide counter.
std::string formatReleaseTokenNonce(std::uint64_t fileTime, std::uint64_t counter);
std::string nextReleaseTokenNonce();

// The collector access token the handshake hands out, signed with the key of kCollectorAccessTokenLabel.
std::string signCollectorAccessToken(std::string_view key, std::int64_t releaseTokenId,
                                     const std::string& releaseToken, const std::string& expiresAt);

// clientBaseUrl() with its inputs given.
std::string clientBaseUrlFor(const std::string& publicBaseUrl, const std::string& machineAddress,
                             std::uint32_t webPort);

// Version of the active runtime package (the newest activated), "" when none. The caller holds the lock.
std::string activeRuntimeVersion(storage::Db& db);

// A row to insert; times are written by the caller in "%Y-%m-%dT%H:%M:%SZ".
struct NewReleaseToken {
  std::int64_t batchId = 0;
  std::optional<std::int64_t> planItemId;
  std::int64_t organizationId = 0;
  std::optional<std::string> organizationName;
  std::optional<std::string> departmentName;
  std::int64_t personId = 0;
  std::optional<std::string> employeeNo;
  std::optional<std::string> personName;
  std::optional<std::string> batchName;
  std::optional<std::string> batchCode;
  std::string token;
  std::string note;
  std::string expiresAt;
  std::string createdAt;
};
// Inserts an "active" row; its id, or nullopt with the database error in `error`. The caller holds the lock.
std::optional<std::int64_t> insertReleaseToken(storage::Db& db, const NewReleaseToken& row,
                                               std::string* error);

}  // namespace campaigns
