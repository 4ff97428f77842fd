/*
 * Formats CSV cells: text is always quoted with inner double quotes turned into single quotes, and
 * counts are written bare, each cell preceded by a comma except the first.
 */
#include "exports/csv.h"

namespace exports {

std::string csvText(std::string_view value) {
  std::string cell;
  cell.reserve(value.size() + 3);
  cell += '"';
  if (!value.empty()) {
    const char first = value.front();
    // A leading single quote is added only when the first character matches, so "-5" becomes "'-5"
    // but "a-5" is left unchanged.
    if (first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r') {
      cell += '\'';
    }
  }
  for (const char c : value) cell += c == '"' ? '\'' : c;
  cell += '"';
  return cell;
}

void CsvRecord::separate() {
  if (!first_) out_ += ',';
  first_ = false;
}

CsvRecord& CsvRecord::text(std::string_view value) {
  separate();
  out_ += csvText(value);
  return *this;
}

CsvRecord& CsvRecord::count(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  return *this;
}

}  // namespace exports
