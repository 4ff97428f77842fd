// A small INI document: sections of key=value lines. Reading keeps every line, so rewriting one section keeps
// the keys and comments of the others. Section and key names match without regard to case. A plain value:
// no shared state, one thread at a time per document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class IniFile {
 public:
  static IniFile parse(std::string_view text);
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
  void set(std::string_view section, std::string_view key, std::string_view value);
  std::string render() const;

 private:
  std::vector<std::string> lines_;
};

}  // namespace core
