// CSV text of the exports: UTF-8, CR LF line ends, every text cell in double quotes. A double quote inside a
// value becomes a single quote, an absent value is an empty quoted cell, and a value that a spreadsheet would
// read as a formula (starting with "=", "+", "-", "@", tab or CR) gets a leading single quote. Counts are
// written bare. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace exports {

// The cell of a text value.
std::string csvText(std::string_view value);

// One record, appended to `out` cell by cell; `end()` closes it with CR LF.
class CsvRecord {
 public:
  explicit CsvRecord(std::string& out) : out_(out) {}
  CsvRecord& text(std::string_view value);
  CsvRecord& text(const std::string& value) { return text(std::string_view(value)); }
  CsvRecord& text(const char* value) { return text(std::string_view(value)); }
  CsvRecord& text(const std::optional<std::string>& value) {
    return text(std::string_view(value.value_or("")));
  }
  CsvRecord& count(std::int64_t value);
  void end() { out_ += "\r\n"; }

 private:
  void separate();
  std::string& out_;
  bool first_ = true;
};

}  // namespace exports
