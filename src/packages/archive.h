// The pure rules for an uploaded runtime archive: how its content text is decoded, what counts as a ZIP
// archive, and the stored file name made from its version. No I/O; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace packages {

// The archive bytes of an upload's content text. A data URL ("data:...;base64," + text) is accepted: only
// the text after the last "," is decoded. White space inside the base64 text (line breaks of MIME-style
// encoders) is skipped and missing "=" padding is tolerated. nullopt when the text is not base64.
std::optional<std::string> decodeArchiveContent(std::string_view content);

// Begins with a ZIP local-file header, or is an empty archive (only the end-of-central-directory record).
bool looksLikeZipArchive(std::string_view bytes);

// `text` with every character outside [A-Za-z0-9._-] replaced by "_": request text never names a path.
std::string safeFileNamePart(std::string_view text);

// "runtime-" + the safe form of `version` + "-" + tick + ".zip".
std::string storedFileName(std::string_view version, std::uint64_t tick);

// A name storedFileName could have made; served names are checked against it before a path is built.
bool isStoredFileName(std::string_view name);

}  // namespace packages
