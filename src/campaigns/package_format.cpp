/*
 * Builds the personal collector package: the per-token configuration text, the byte layout that
 * joins launcher, collector and configuration, and the download file name. The configuration is
 * written by hand as indented JSON with a fixed key order. The package ends with a marker followed
 * by the two embedded sizes.
 */
#include "campaigns/package_format.h"

#include <cstdint>
#include <limits>

#include "core/json.h"

namespace campaigns {
namespace {

// Writes the least significant byte first, so 0x00012345 becomes the bytes 45 23 01 00.
void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Accepts only ASCII letters, digits, '.', '_' and '-'; every other byte, including any non-ASCII
// byte, is replaced.
bool isSafeFileNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

std::string renderCollectorConfig(const ReleaseToken& token, const core::RuntimeConfig& config,
                                  const std::string& runtimeVersion) {
  // A token without a value yields an empty token both in the release page URL and in
  // releaseToken.
  const std::string tokenText = token.token.value_or("");
  const std::string& base = config.publicBaseUrl;
  // The configuration file always holds an array here; anything else would make the collector's file invalid.
  const std::string capabilities =
      core::isJsonText(config.collectorCapabilities) ? config.collectorCapabilities : "[]";

  std::string out = "{\n";
  // Each value arrives as ready JSON text and only the key is quoted here; the last line omits the
  // trailing comma.
  auto line = [&out](std::string_view key, const std::string& jsonValue, bool last = false) {
    out += "  ";
    out += core::jsonQuote(key);
    out += ": ";
    out += jsonValue;
    out += last ? "\n" : ",\n";
  };
  line("packageMode", core::jsonQuote("online-release"));
  line("sourceType", core::jsonQuote("release-page"));
  line("issuedAt", core::jsonQuote(token.createdAt));
  line("expiresAt", token.expiresAt ? core::jsonQuote(*token.expiresAt) : "null");
  line("releasePageUrl", core::jsonQuote(base + "/release?token=" + tokenText));
  line("serverBaseUrl", core::jsonQuote(base));
  line("collectorChannel", core::jsonQuote(config.collectorChannel));
  line("templateVersion", core::jsonQuote(config.templateVersion));
  line("rulesVersion", core::jsonQuote(config.collectorRulesVersion));
  line("capabilities", capabilities);
  line("outputDir", core::jsonQuote("artifacts/collector-raw"));
  line("runtimeVersion", core::jsonQuote(runtimeVersion));
  line("runtimeManifestUrl", core::jsonQuote(base + "/api/public/runtime/manifest"));
  line("releaseToken", core::jsonQuote(tokenText));
  line("requiresHandshake", "true");
  // The organization, department and person fields are always written as null, and the manual name
  // as an empty string.
  line("organizationId", "null");
  line("departmentId", "null");
  line("personId", "null");
  line("manualPersonName", "\"\"", true);
  out += "}\n";
  return out;
}

std::optional<std::string> assemblePackage(std::string_view launcher, std::string_view collector,
                                           std::string_view configuration) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Any empty part refuses the package.
  if (launcher.empty() || collector.empty() || configuration.empty()) return std::nullopt;
  // The collector and configuration sizes must fit the 32-bit trailer fields. The launcher's size
  // is not recorded, so it is not limited.
  if (collector.size() > kMax || configuration.size() > kMax) return std::nullopt;
  std::string out;
  out.reserve(launcher.size() + collector.size() + configuration.size() + kPackageTrailerSize);
  out.append(launcher);
  out.append(collector);
  out.append(configuration);
  // Layout: launcher, collector, configuration, marker, collector size, configuration size, with
  // both sizes little-endian.
  out.append(kPackageMarker);
  appendLittleEndian32(out, static_cast<std::uint32_t>(collector.size()));
  appendLittleEndian32(out, static_cast<std::uint32_t>(configuration.size()));
  return out;
}

std::string safeFileNamePart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isSafeFileNameByte(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A lone continuation byte, or a lead byte below 0xC0, becomes its own '_'. Example: "v1 测"
    // gives "v1__", because the space and the three-byte character each become one '_'.
    out.push_back('_');
    ++i;
    // The continuation bytes of a UTF-8 sequence belong to the same character.
    if (c >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string packageFileName(const std::string& templateVersion) {
  // An empty version becomes "unknown", and "1.0/beta" becomes "1.0_beta".
  const std::string version = templateVersion.empty() ? "unknown" : safeFileNamePart(templateVersion);
  return "zazidarore-collector-" + version + ".exe";
}

}  // namespace campaigns
