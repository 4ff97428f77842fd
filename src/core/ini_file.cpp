/*
 * Parses INI text into a list of raw lines and answers get and set by rescanning those lines on
 * every call, so comments, blank lines and untouched sections come back unchanged from render.
 * parse splits on LF and drops one trailing CR per line. get and set both walk the lines, tracking
 * whether the latest "[section]" header matches without regard to case. render joins the lines
 * with LF, so a CRLF file is saved with LF endings.
 */
#include "core/ini_file.h"

#include <algorithm>
#include <cctype>

namespace core {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Section name of a "[name]" line.
std::optional<std::string_view> sectionOf(std::string_view line) {
  line = trim(line);
  // "[]" yields an empty name, and "[ runtime ]" yields "runtime" because the inner text is
  // trimmed again.
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return trim(line.substr(1, line.size() - 2));
}

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyValue> keyValueOf(std::string_view line) {
  const std::string_view t = trim(line);
  // Lines beginning with ';' or '#' are skipped, so a commented-out "; webPort=80" is never read
  // as a key.
  if (t.empty() || t.front() == ';' || t.front() == '#') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  KeyValue kv{trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
  // Only one pair of enclosing quotes is removed: `path = "a b"` reads as `a b`. A lone `"` stays
  // as it is because of the size check.
  if (kv.value.size() >= 2 && kv.value.front() == '"' && kv.value.back() == '"') {
    kv.value = kv.value.substr(1, kv.value.size() - 2);
  }
  return kv;
}

}  // namespace

IniFile IniFile::parse(std::string_view text) {
  IniFile file;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    file.lines_.emplace_back(line);
    // Text ending in '\n' adds no empty last line: "a\nb\n" gives two lines, and empty text gives
    // none.
    start = end + 1;
  }
  return file;
}

// Returns the first matching key in any matching section; keys before the first header belong to
// no section and are never found.
std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (const auto& line : lines_) {
    if (auto name = sectionOf(line)) {
      inSection = equalsNoCase(*name, section);
      continue;
    }
    if (!inSection) continue;
    if (auto kv = keyValueOf(line); kv && equalsNoCase(kv->key, key)) return std::string(kv->value);
  }
  return std::nullopt;
}

void IniFile::set(std::string_view section, std::string_view key, std::string_view value) {
  // Key and value are written as given, with no quotes or escaping.
  const std::string entry = std::string(key) + "=" + std::string(value);
  bool inSection = false;
  std::optional<std::size_t> sectionEnd;  // index after the last line of the matching section
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (auto name = sectionOf(lines_[i])) {
      inSection = equalsNoCase(*name, section);
      if (inSection) sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (auto kv = keyValueOf(lines_[i]); kv && equalsNoCase(kv->key, key)) {
      lines_[i] = entry;
      return;
    }
    // Only non-blank lines move the insertion point. For "[runtime]\nx=1\n\n[other]", setting
    // runtime y=2 inserts after "x=1" and keeps the blank line before "[other]". When the section
    // appears twice, the insertion goes into the last one.
    if (!trim(lines_[i]).empty()) sectionEnd = i + 1;
  }
  if (sectionEnd) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*sectionEnd), entry);
    return;
  }
  // A new section is separated by one blank line, unless the document is empty or already ends
  // blank.
  if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.emplace_back();
  lines_.push_back("[" + std::string(section) + "]");
  lines_.push_back(entry);
}

std::string IniFile::render() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace core
