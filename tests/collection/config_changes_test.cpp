// The configuration diff between two snapshots and the reading of a stored snapshot's comparison rows.
#include <gtest/gtest.h>

#include "collection/config_changes.h"

namespace {

using collection::ChangeRecord;
using collection::ComparisonRow;
using collection::diffSnapshots;
using collection::SnapshotRecord;

// The collection time is built from the id, so id 1 gives "2026-03-01T08:00:00Z" and id 2 gives
// "2026-03-02T08:00:00Z". The single-digit day only forms such a time for ids 1 to 9.
SnapshotRecord snapshot(std::int64_t id, std::vector<ComparisonRow> rows) {
  return {id, "2026-03-0" + std::to_string(id) + "T08:00:00Z", std::move(rows)};
}

// Flattens each item to "diffType fieldKey [previous] -> [current]" so a whole diff compares as
// one vector. Removed items show an empty current value and added items an empty previous one.
std::vector<std::string> describe(const ChangeRecord& change) {
  std::vector<std::string> lines;
  for (const auto& item : change.items) {
    lines.push_back(item.diffType + " " + item.fieldKey + " [" + item.previousValue + "] -> [" +
                    item.currentValue + "]");
  }
  return lines;
}

// With no predecessor the result still carries the snapshot id. It has no items, a zero count, no
// previous id or time, and the fixed first-collection summary.
TEST(ConfigurationDiff, FirstSnapshotHasNoPredecessor) {
  const auto change = diffSnapshots(snapshot(1, {{"内存", "总容量", "16.0 GB"}}), std::nullopt);
  EXPECT_EQ(change.snapshotId, 1);
  EXPECT_EQ(change.summary, "首次采集");
  EXPECT_EQ(change.changeCount, 0);
  EXPECT_FALSE(change.previousSnapshotId.has_value());
  EXPECT_FALSE(change.previousCollectedAt.has_value());
  EXPECT_TRUE(change.items.empty());
}

TEST(ConfigurationDiff, ItemsByKindInByteOrder) {
  struct Case {
    const char* what;
    std::vector<ComparisonRow> before;
    std::vector<ComparisonRow> after;
    std::vector<std::string> items;
    std::string summary;
  };
  // Each case diffs snapshot 2 (after) against snapshot 1 (before). The items are listed in the
  // order diffSnapshots must emit them: sorted by the group and name bytes, not by row order. The
  // summary is either the fixed no-change text or "共 N 项变化", where N is the item count.
  const Case cases[] = {
      {"identical",
       {{"内存", "总容量", "16.0 GB"}},
       {{"内存", "总容量", "16.0 GB"}},
       {},
       "与上次采集相比无变化"},
      {"a value becoming the placeholder is modified, not removed",
       {{"主板", "序列号", "ABC"}},
       {{"主板", "序列号", "未采集到"}},
       {"modified 主板.序列号 [ABC] -> [未采集到]"},
       "共 1 项变化"},
      {"a new module is added, a gone one removed",
       {{"内存条", "内存1 容量", "8.0 GB"}, {"内存条", "内存2 容量", "8.0 GB"}},
       {{"内存条", "内存1 容量", "8.0 GB"}, {"内存条", "内存3 容量", "16.0 GB"}},
       {"removed 内存条.内存2 容量 [8.0 GB] -> []", "added 内存条.内存3 容量 [] -> [16.0 GB]"},
       "共 2 项变化"},
      // "CPU" < "主板" < "内存" as bytes; within a group "CPU1" < "CPU2" < "型号".
      {"group first, then name, byte by byte",
       {},
       {{"内存", "总容量", "1"},
        {"主板", "型号", "2"},
        {"CPU", "型号", "3"},
        {"CPU", "CPU2 型号", "4"},
        {"CPU", "CPU1 型号", "5"}},
       {"added CPU.CPU1 型号 [] -> [5]", "added CPU.CPU2 型号 [] -> [4]", "added CPU.型号 [] -> [3]",
        "added 主板.型号 [] -> [2]", "added 内存.总容量 [] -> [1]"},
       "共 5 项变化"},
      // A line feed separates group and name, so ("A", "B x") and ("A B", "x") stay apart.
      {"pairs, not joined texts",
       {{"A", "B x", "1"}},
       {{"A B", "x", "1"}},
       {"removed A.B x [1] -> []", "added A B.x [] -> [1]"},
       "共 2 项变化"},
      {"a later row with the same pair wins",
       {{"网卡", "网卡1 IP", "10.0.0.1"}, {"网卡", "网卡1 IP", "10.0.0.2"}},
       {{"网卡", "网卡1 IP", "10.0.0.2"}},
       {},
       "与上次采集相比无变化"},
      {"values compare byte for byte",
       {{"基础信息", "品牌", "Acme"}},
       {{"基础信息", "品牌", "acme"}},
       {"modified 基础信息.品牌 [Acme] -> [acme]"},
       "共 1 项变化"},
  };
  // Besides the items and the summary, every case checks that the predecessor's id and time, and
  // the current time, pass through from the two snapshots built by snapshot().
  for (const auto& c : cases) {
    const auto change = diffSnapshots(snapshot(2, c.after), snapshot(1, c.before));
    EXPECT_EQ(describe(change), c.items) << c.what;
    EXPECT_EQ(change.summary, c.summary) << c.what;
    EXPECT_EQ(change.changeCount, static_cast<std::int64_t>(c.items.size())) << c.what;
    EXPECT_EQ(change.previousSnapshotId, 1) << c.what;
    EXPECT_EQ(change.previousCollectedAt, "2026-03-01T08:00:00Z") << c.what;
    EXPECT_EQ(change.collectedAt, "2026-03-02T08:00:00Z") << c.what;
  }
}

// The layer's "fields" array is read first. Its second entry has no group and is dropped, leaving
// one row, and the payload is never consulted.
TEST(ConfigurationDiff, StoredSnapshotRowsComeFromTheNormalizedLayerElseTheRawPayload) {
  const auto fromLayer = collection::rowsOfStoredSnapshot(
      R"({"fields":[{"fieldGroup":"内存","fieldName":"总容量","fieldValue":"16.0 GB"},{"fieldName":"no group"}]})",
      R"({"host":{"computerName":"ignored"}})");
  ASSERT_EQ(fromLayer.size(), 1u);
  EXPECT_EQ(fromLayer[0].value, "16.0 GB");

  // An empty or unreadable layer falls back to the payload: the comparison rows of its catalogue.
  const char* payload = R"({"host":{"computerName":"PC-1"}})";
  // None of these layers yields a usable row: an empty object, empty text, unparseable text, or an
  // empty array. The rows must therefore match buildComparisonRows on the payload in count,
  // including the device name taken from host.computerName.
  for (const char* layer : {"{}", "", "not json", R"({"fields":[]})"}) {
    const auto rows = collection::rowsOfStoredSnapshot(layer, payload);
    const auto expected = collection::buildComparisonRows(std::string_view(payload));
    ASSERT_EQ(rows.size(), expected.size()) << layer;
    EXPECT_FALSE(rows.empty()) << layer;
    bool hasName = false;
    for (const auto& row : rows) hasName = hasName || (row.name == "设备名称" && row.value == "PC-1");
    EXPECT_TRUE(hasName) << layer;
  }
}

}  // namespace
