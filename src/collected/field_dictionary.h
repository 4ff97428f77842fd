// The rules that describe one field row in the shared field dictionary: its key, unit, value type, collection
// path, confidence and applicability. Pure functions on texts, used by every writer of result rows (collector
// ingestion and hand-entered assets) so the dictionary reads the same whoever wrote last. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace collected {

// Trims ASCII white space on both ends.
std::string trimText(std::string_view text);

// Trimmed group + "." + trimmed name.
std::string fieldKeyFor(std::string_view group, std::string_view name);

// The unit a value ends with ("GHz", "MHz", "GB", "TB", "Wh", "%"), or none.
std::optional<std::string> valueUnitOf(std::string_view value);

// "datetime", "version", "integer", "measurement", "enum" or "text", decided by the field name first and by
// the value's unit last.
std::string valueTypeOf(std::string_view fieldName, std::string_view value);

// Where the collector reads a group's fields; also the rows' field source.
std::string collectionPathOf(std::string_view group);

// "medium" for paths read from the envelope, host or system sections (or no path), else "high".
std::string confidenceOf(std::string_view collectionPath);

// The kind of device a group applies to.
std::string applicabilityOf(std::string_view group);

struct FieldDictionaryEntry {
  std::string fieldKey;
  std::string fieldGroup;
  std::string fieldName;
  std::string displayLabel;
  std::optional<std::string> valueUnit;
  std::string valueType;
  std::string fieldSource;
  std::string collectionPath;
  std::string confidenceLevel;
  std::string applicabilityScope;
  std::int64_t sortOrder = 0;
};

// The entry for one written row. `value` is the stored value (placeholders included); `key`, when it is
// non-empty after trimming, replaces the key built from group and name.
FieldDictionaryEntry dictionaryEntryFor(std::string_view group, std::string_view name, std::string_view value,
                                        std::int64_t sortOrder, std::optional<std::string_view> key = {});

}  // namespace collected
