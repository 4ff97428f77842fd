// The exact-name search of the public pages: the name check, the per-address rate limit, the candidates and
// the signed selection token each candidate carries into the next step. Both public flows (release and
// department confirmation) use it. Request worker threads; the rate-limit table has a mutex of its own,
// `findPublicCandidates` runs under the caller's lock and `handlePublicSearch` takes it itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "directory/records.h"
#include "http/context.h"
#include "storage/database.h"

namespace campaigns {

inline constexpr std::string_view kReleaseFlow = "rel";
inline constexpr std::string_view kConfirmFlow = "dc";

// Surrounding white space removed.
std::string trimmedText(std::string_view text);

struct SelectionClaims {
  std::string purpose;  // kReleaseFlow or kConfirmFlow
  std::int64_t personId = 0;
  std::int64_t organizationId = 0;
  std::optional<std::int64_t> primaryDepartmentId;
  std::vector<std::int64_t> scopeDepartmentIds;
  std::string expiresAt;
};

// Compact payload {"u","p","o","d","s","e"}.
std::string selectionPayload(const SelectionClaims& claims);
// Reads a payload; each short key falls back to its long name ("purpose", "personId", "organizationId",
// "primaryDepartmentId", "scopeDepartmentIds", "expiresAt") when absent or of the wrong type. Nullopt when
// the text is not a JSON object.
std::optional<SelectionClaims> parseSelectionPayload(std::string_view payload);
// The flow is the expected one, person and company are ids, and the expiry is set and not past.
bool selectionClaimsValid(const SelectionClaims& claims, std::string_view flow, const std::string& nowIso);
// Signature (in constant time), then the rules above.
std::optional<SelectionClaims> readSelectionTokenWithKey(std::string_view key, std::string_view token,
                                                         std::string_view flow, const std::string& nowIso);
// The same with the selection key of the current configuration. Takes the lock briefly; call without it.
std::optional<SelectionClaims> readSelectionToken(std::string_view token, std::string_view flow);

// Length in UTF-16 code units (a character outside the basic plane counts twice; a byte that is not UTF-8
// counts once).
std::size_t utf16Length(std::string_view utf8);
// Success when a trimmed search name may be searched, else its refusal (400).
core::Status validatePublicSearchName(const std::string& name);

// Counts requests per key in windows of five minutes; the 21st and later within one window are refused.
// Windows that have ended are dropped, so the table holds only keys seen in the last window or so.
class PublicRateLimiter {
 public:
  static constexpr int kLimit = 20;
  static constexpr std::int64_t kWindowMs = 300000;

  // Counts the request (refused ones too) and says whether it may go on. `nowMs`: a monotonic clock.
  bool allow(const std::string& key, std::int64_t nowMs);
  std::size_t size() const;

 private:
  struct Window {
    std::int64_t startMs = 0;
    int count = 0;
  };
  void prune(std::int64_t nowMs);

  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::int64_t lastPruneMs_ = 0;
  bool pruned_ = false;
};

// The address a request is counted under: the socket peer, or the forwarded client address when the peer is
// this machine (a reverse proxy); "unknown" when empty.
std::string rateLimitAddress(const http::HttpRequest& request);
// The process-wide table: bucket + "|" + address.
bool checkPublicRateLimit(std::string_view bucket, const http::HttpRequest& request);

// Names of the departments from the top down to `departmentId`, joined by " / "; "" without one.
std::string departmentPath(const std::vector<directory::DepartmentRecord>& departments,
                           std::optional<std::int64_t> departmentId);
// The managed departments of the person's metadata plus his primary department, ascending without
// duplicates, limited to departments of his company (`companyDepartments`).
std::vector<std::int64_t> departmentScopeForPerson(
    const directory::PersonRecord& person,
    const std::vector<directory::DepartmentRecord>& companyDepartments);

struct PublicCandidate {
  SelectionClaims claims;
  std::string name;
  std::string organizationName;
  std::string departmentPath;
};
// Active people of active companies whose trimmed name equals `name`; in the confirmation flow only those
// with a department scope. The caller holds the lock.
std::vector<PublicCandidate> findPublicCandidates(storage::Db& db, const std::string& name,
                                                  std::string_view flow, const std::string& expiresAt);

// POST of a search route: rate limit of `bucket`, name check, candidates with their selection tokens.
http::HttpResponse handlePublicSearch(const http::RequestContext& ctx, std::string_view bucket,
                                      std::string_view flow);

// The refusal (503) when no public token can be signed (empty shared secret or no database).
core::Status signingUnavailable();

}  // namespace campaigns
