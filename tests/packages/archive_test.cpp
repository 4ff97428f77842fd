// The pure rules of an uploaded runtime archive: content decoding, the ZIP check and the stored file names.
#include "packages/archive.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(ArchiveContent, DecodesPlainAndDataUrlBase64) {
  struct Case {
    const char* content;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"UEsDBA==", "PK\x03\x04"s},
      {"UEsDBA", "PK\x03\x04"s},                                // padding left out
      {"UEsD\r\nBA==", "PK\x03\x04"s},                          // MIME line break
      {"data:application/zip;base64,UEsDBA==", "PK\x03\x04"s},  // data URL
      {"a,b,UEsFBg==", "PK\x05\x06"s},                          // only after the last comma
      {"data:application/zip;base64,", ""s},                    // nothing after the comma
      {"", ""s},
      {"UEsDB", std::nullopt},     // one character too many
      {"UEs*BA==", std::nullopt},  // outside the alphabet
      {"UE=sDBA=", std::nullopt},  // padding inside
      {"UEsDBA-_", std::nullopt},  // the URL alphabet is not standard base64
  };
  for (const auto& c : cases) EXPECT_EQ(packages::decodeArchiveContent(c.content), c.bytes) << c.content;
}

TEST(ArchiveContent, ZipArchivesBeginWithALocalHeaderOrAreEmpty) {
  const std::pair<std::string, bool> cases[] = {
      {"PK\x03\x04rest"s, true}, {"PK\x05\x06"s + std::string(18, '\0'), true},  // the empty archive
      {"PK\x01\x02"s, false},  // a central directory header alone
      {"PK\x03"s, false},        {"pk\x03\x04"s, false},
      {"MZ\x90\x00"s, false},    {"", false},
  };
  for (const auto& [bytes, zip] : cases) EXPECT_EQ(packages::looksLikeZipArchive(bytes), zip) << bytes;
}

TEST(StoredFileNames, KeepOnlySafeCharactersOfTheVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.0.0-local", "runtime-1.0.0-local-1234.zip"},
      {"2.0_rc.1", "runtime-2.0_rc.1-1234.zip"},
      {"../../etc/passwd", "runtime-.._.._etc_passwd-1234.zip"},
      {"1.0 beta", "runtime-1.0_beta-1234.zip"},
      {"v\\1:2", "runtime-v_1_2-1234.zip"},
      {"版本1", "runtime-______1-1234.zip"},  // each byte of a UTF-8 character
  };
  for (const auto& [version, name] : cases)
    EXPECT_EQ(packages::storedFileName(version, 1234), name) << version;
}

TEST(StoredFileNames, ServedNamesStayInsideTheFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"runtime-1.0-5.zip", true},
      {"runtime-.._x-5.zip", true},
      {"..", false},
      {".", false},
      {"", false},
      {"../secret.zip", false},
      {"a/b.zip", false},
      {"a\\b.zip", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(packages::isStoredFileName(name), ok) << name;
}

}  // namespace
