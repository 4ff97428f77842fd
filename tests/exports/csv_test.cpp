// The cell rules of the CSV exports and the scope of the batch export.
#include <gtest/gtest.h>

#include "exports/batch_export.h"
#include "exports/csv.h"

namespace {

// In every case the value is wrapped in double quotes and each inner double quote becomes a single
// quote; a leading =, +, -, @, tab or carriage return gets an apostrophe prefix, while "a=b" stays
// unguarded because only the first character is checked.
TEST(CsvText, QuotesReplacesDoubleQuotesAndGuardsFormulas) {
  const struct {
    const char* value;
    const char* cell;
  } cases[] = {
      {"", R"("")"},
      {"FIN-WS-0142", R"("FIN-WS-0142")"},
      {R"(27" 显示器)", R"("27' 显示器")"},
      {"a,b", R"("a,b")"},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK('x')\""},
      {"+1", R"("'+1")"},
      {"-1", R"("'-1")"},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"a=b", R"("a=b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(exports::csvText(c.value), c.cell) << c.value;
}

// Text cells are quoted and an empty optional becomes "", counts are written bare, and end()
// closes the record with CRLF.
TEST(CsvRecord, TextCellsQuotedCountsBareEndsWithCrLf) {
  std::string out;
  exports::CsvRecord(out).text("a").count(3).text(std::optional<std::string>()).count(0).end();
  EXPECT_EQ(out, "\"a\",3,\"\",0\r\n");
}

// Spaces are trimmed but case matters, so " abnormal " is accepted while ALL, empty and unknown
// names fall back to pending.
TEST(BatchExportScope, UnknownScopesArePending) {
  const struct {
    const char* requested;
    const char* scope;
  } cases[] = {{"all", "all"},  {" abnormal ", "abnormal"}, {"pending", "pending"},
               {"", "pending"}, {"ALL", "pending"},         {"everything", "pending"}};
  for (const auto& c : cases) EXPECT_EQ(exports::normalizedScope(c.requested), c.scope) << c.requested;
}

}  // namespace
