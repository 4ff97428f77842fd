/*
 * Pure helpers for uploaded runtime archives: decoding the upload text, checking the ZIP
 * signature, and making or checking stored file names, which share the single character rule of
 * isSafeChar.
 */
#include "packages/archive.h"

#include "platform/crypto.h"

namespace packages {
namespace {

// ASCII only, so every byte of a multi-byte UTF-8 character is unsafe: "é" (two bytes) becomes
// "__".
bool isSafeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isBase64Space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::optional<std::string> decodeArchiveContent(std::string_view content) {
  // rfind picks the last comma; base64 text contains none, so "data:application/zip;base64,UEsD"
  // leaves "UEsD". Text without a comma is decoded whole.
  if (const auto comma = content.rfind(','); comma != std::string_view::npos) {
    content = content.substr(comma + 1);
  }
  std::string compact;
  compact.reserve(content.size());
  for (char c : content) {
    if (!isBase64Space(c)) compact.push_back(c);
  }
  // A length of 1 mod 4 cannot be base64, because a lone last character holds only 6 bits. Lengths
  // of 2 or 3 mod 4 are padded: "UEs" becomes "UEs=".
  if (compact.size() % 4 == 1) return std::nullopt;
  while (compact.size() % 4 != 0) compact.push_back('=');
  return platform::base64Decode(compact);
}

bool looksLikeZipArchive(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The sv literals keep the embedded bytes as four-byte views.
  return bytes.starts_with("PK\x03\x04"sv) || bytes.starts_with("PK\x05\x06"sv);
}

std::string safeFileNamePart(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!isSafeChar(c)) c = '_';
  }
  return out;
}

// Example: version "1.2/3" and tick 42 give "runtime-1.2_3-42.zip".
std::string storedFileName(std::string_view version, std::uint64_t tick) {
  return "runtime-" + safeFileNamePart(version) + "-" + std::to_string(tick) + ".zip";
}

// Any all-safe name passes, not only the runtime-...zip shape; without '/' the name cannot leave
// the folder, and "." and ".." are refused here.
bool isStoredFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!isSafeChar(c)) return false;
  }
  return true;
}

}  // namespace packages
