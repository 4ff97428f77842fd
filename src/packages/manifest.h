// The public runtime manifest that collectors read to find the active runtime package, and its signed form:
// the manifest reply text, base64url-encoded, with an HMAC-SHA-256 keyed with the configured shared secret
// (the collectors' own verification; they know no other key). Request worker threads; takes the lock.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"

namespace packages {

// The whole reply body of the manifest, envelope included.
std::string manifestReply(const core::RuntimeConfig& config);
// The whole reply body of the signed manifest; nullopt when the shared secret is empty (nothing is signed).
std::optional<std::string> signedManifestReply(const core::RuntimeConfig& config);

}  // namespace packages
