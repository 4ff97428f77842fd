// The asset register's rules: the 5-digit numbering, status choice, holder naming and the "personId" forms;
// the numbering and the list against a database of this process.
#include "assets/assets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/database.h"
#include "support/temp_dir.h"

namespace {

// isAssetNo requires exactly five ASCII digits, so 00000 passes. Full-width digits, letters,
// spaces and signs fail, as does any other length.
TEST(AssetRules, AssetNumbersAreExactlyFiveDigits) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"00042", true},   {"99999", true},  {"00000", true},  {"0042", false},
      {"000042", false}, {"ABC12", false}, {"0004a", false}, {" 0042", false},
      {"00 42", false},  {"", false},      {"-0042", false}, {"１２３４５", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::isAssetNo(c.text), c.valid) << c.text;
}

// formatAssetNo zero-pads to five digits. A larger number keeps all of its digits instead of being
// cut to five.
TEST(AssetRules, FormattedNumbersArePaddedToFiveDigitsAndKeepGrowing) {
  EXPECT_EQ(assets::formatAssetNo(1), "00001");
  EXPECT_EQ(assets::formatAssetNo(8), "00008");
  EXPECT_EQ(assets::formatAssetNo(12345), "12345");
  EXPECT_EQ(assets::formatAssetNo(99999), "99999");
  EXPECT_EQ(assets::formatAssetNo(100000), "100000");  // past the width: refused by the 5-digit rule
  EXPECT_FALSE(assets::isAssetNo(assets::formatAssetNo(100000)));
}

// parseStatus trims spaces and tabs, then compares case-sensitively with the four statuses.
// "Active", unknown words and blank text give nullopt.
TEST(AssetRules, StatusTextsAreTrimmedAndOnlyTheFourAreAccepted) {
  struct Case {
    const char* text;
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"active", "active"},   {" assigned ", "assigned"}, {"exception\t", "exception"},
      {"retired", "retired"}, {"Active", std::nullopt},   {"lost", std::nullopt},
      {"", std::nullopt},     {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::parseStatus(c.text), c.status) << c.text;
}

TEST(AssetRules, StatusOnCreateAndOnEdit) {
  // statusOnCreate: a person holding the asset forces "assigned" whatever was asked for. Otherwise
  // a valid trimmed status is kept, and an unknown or empty one becomes "active".
  EXPECT_EQ(assets::statusOnCreate(true, "retired"), "assigned");
  EXPECT_EQ(assets::statusOnCreate(false, " retired "), "retired");
  EXPECT_EQ(assets::statusOnCreate(false, "broken"), "active");
  EXPECT_EQ(assets::statusOnCreate(false, ""), "active");

  struct Case {
    bool personHolds;
    bool cleared;
    const char* stored;
    const char* expected;
  };
  // statusOnEdit: a holding person wins with "assigned". Clearing the holder of an assigned asset
  // gives "active". Otherwise a valid stored status is kept, and an invalid or empty one becomes
  // "active".
  const Case cases[] = {
      {true, false, "retired", "assigned"},     {false, true, "assigned", "active"},
      {false, false, "exception", "exception"}, {false, false, "retired", "retired"},
      {false, false, "broken", "active"},       {false, false, "", "active"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::statusOnEdit(c.personHolds, c.cleared, c.stored), c.expected)
        << c.personHolds << c.cleared << c.stored;
  }
}

// readPersonId separates four cases: an absent member, an explicit null (Clear), an integer (Id,
// negatives included) and any other type (Invalid). 18446744073709551615 (2^64-1) is still
// reported as Id, but with id 0. A non-object body, such as the empty array at the end, counts as
// Absent.
TEST(AssetRules, PersonIdForms) {
  using Kind = assets::PersonIdField::Kind;
  struct Case {
    const char* body;
    Kind kind;
    std::int64_t id;
  };
  const Case cases[] = {
      {R"({})", Kind::Absent, 0},
      {R"({"personId":null})", Kind::Clear, 0},
      {R"({"personId":7})", Kind::Id, 7},
      {R"({"personId":-3})", Kind::Id, -3},
      {R"({"personId":18446744073709551615})", Kind::Id, 0},  // names nobody
      {R"({"personId":"7"})", Kind::Invalid, 0},
      {R"({"personId":7.5})", Kind::Invalid, 0},
      {R"({"personId":true})", Kind::Invalid, 0},
      {R"({"personId":[7]})", Kind::Invalid, 0},
  };
  for (const auto& c : cases) {
    const auto field = assets::readPersonId(nlohmann::json::parse(c.body));
    EXPECT_EQ(field.kind, c.kind) << c.body;
    // The id is compared only when the kind is Id.
    if (c.kind == Kind::Id) {
      EXPECT_EQ(field.id, c.id) << c.body;
    }
  }
  EXPECT_EQ(assets::readPersonId(nlohmann::json::array()).kind, Kind::Absent);
}

// The holder name prefers a non-blank person name (a single space counts as blank). Next comes
// organisation and department joined with " / ", then whichever of the two is present, then a
// fixed placeholder.
TEST(AssetRules, AssignedHolderNamePreference) {
  struct Case {
    const char* person;
    const char* organization;
    const char* department;
    const char* expected;
  };
  const Case cases[] = {
      {"张三", "总部", "信息部", "张三"}, {" ", "总部", "信息部", "总部 / 信息部"},
      {"", "总部", "", "总部"},           {"", "", "信息部", "信息部"},
      {"", "", "", "未命名使用人"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assets::assignedHolderName(c.person, c.organization, c.department), c.expected) << c.expected;
  }
}

// Names are joined with the ideographic enumeration comma. An empty list gives a fixed word
// instead of empty text.
TEST(AssetRules, JoinedAssetNames) {
  EXPECT_EQ(assets::joinAssetNames({}), "空");
  EXPECT_EQ(assets::joinAssetNames({"PC-01"}), "PC-01");
  EXPECT_EQ(assets::joinAssetNames({"PC-01", "未命名资产", "PC-03"}), "PC-01、未命名资产、PC-03");
}

// The register in a database of this process.
class AssetRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(storage::openAndPrepare(dir_.file("assets.sqlite"), &error)) << error;
  }
  void TearDown() override { storage::close(); }

  // Inserts write only the number, the name and the collection time, so ids run 1, 2, 3… in a new
  // file, and the list test relies on that.
  void insert(const std::string& assetNo, const std::string& name = "PC",
              const std::string& lastCollectedAt = "") {
    storage::withDb([&](storage::Db& db) {
      auto q = db.prepare("INSERT INTO assets (asset_no, computer_name, last_collected_at) VALUES (?, ?, ?)");
      q.bind(1, assetNo).bind(2, name).bindOptional(3, std::optional<std::string>(lastCollectedAt));
      // An ASSERT inside the lambda returns only from the lambda, so a failed insert is reported
      // but the caller keeps running.
      ASSERT_TRUE(q.run());
    });
  }

  testsupport::TempDir dir_;
};

// nextAssetNo adds one to the largest asset number that is exactly five digits. Other rows are
// ignored, it starts at 00001 when none qualify, and after 99999 it gives the six-digit 100000.
TEST_F(AssetRegisterTest, NextNumberFollowsTheLargestFiveDigitNumberOnly) {
  struct Case {
    std::vector<std::string> stored;
    const char* next;
  };
  const Case cases[] = {
      {{}, "00001"},
      {{"00007", "ABC12"}, "00008"},
      {{"0042", "000099", "1234a"}, "00001"},  // other lengths and non-digits do not count
      {{"00003", "00010", "00002"}, "00011"},
      {{"99999"}, "100000"},
  };
  for (const auto& c : cases) {
    // The table is emptied before each case so that earlier cases' numbers do not count.
    storage::withDb([](storage::Db& db) { ASSERT_TRUE(db.exec("DELETE FROM assets")); });
    for (const auto& number : c.stored) insert(number);
    EXPECT_EQ(storage::withDb([](storage::Db& db) { return assets::nextAssetNo(db); }), c.next) << c.next;
  }
}

// assetNoTaken ignores the row whose id is passed as the third argument. A number held only by
// that asset is therefore free for it, but still taken for others.
TEST_F(AssetRegisterTest, NumberUniquenessExcludesTheAssetItself) {
  insert("00001");
  insert("00002");
  storage::withDb([](storage::Db& db) {
    EXPECT_TRUE(assets::assetNoTaken(db, "00001", std::nullopt));
    EXPECT_FALSE(assets::assetNoTaken(db, "00003", std::nullopt));
    EXPECT_FALSE(assets::assetNoTaken(db, "00001", 1));  // its own number
    EXPECT_TRUE(assets::assetNoTaken(db, "00002", 1));
  });
}

// Assets are ordered by collection time, most recent first: 3 (March), then 2 (January). The
// never-collected ones follow, the newer id first (4, then 1). total counts every match, whatever
// the paging.
TEST_F(AssetRegisterTest, ListOrdersPagesAndFilters) {
  insert("00001", "Alpha-PC");                         // id 1, never collected
  insert("00002", "beta-pc", "2026-01-02T00:00:00Z");  // id 2
  insert("00003", "Gamma", "2026-03-01T00:00:00Z");    // id 3
  insert("00004", "100%_Test");                        // id 4, never collected
  const auto ids = [](const assets::AssetPage& page) {
    std::vector<std::int64_t> out;
    for (const auto& row : page.rows) out.push_back(row.id);
    return out;
  };
  const auto list = [](assets::AssetListQuery query) {
    return storage::withDb([&](storage::Db& db) { return assets::listAssets(db, query); });
  };

  const auto all = list({});
  EXPECT_EQ(ids(all), (std::vector<std::int64_t>{3, 2, 4, 1}));
  EXPECT_EQ(all.total, 4);

  // The two numbers select two rows starting after the first row of the full order, giving 2 and
  // 4, while total stays 4. Starting past the end gives no rows.
  const auto page = list({"", 2, 1});
  EXPECT_EQ(ids(page), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(page.total, 4);
  EXPECT_TRUE(list({"", 2, 10}).rows.empty());

  // Keywords are trimmed and matched case-insensitively, so "PC" finds beta-pc and "  gAMMa "
  // finds Gamma. "0000" is part of every asset number.
  const auto pc = list({"PC"});
  EXPECT_EQ(ids(pc), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(pc.total, 2);
  EXPECT_EQ(list({"  gAMMa "}).total, 1);
  EXPECT_EQ(ids(list({"0000"})), (std::vector<std::int64_t>{3, 2, 4, 1}));
  // Pattern characters are matched as typed.
  EXPECT_EQ(ids(list({"%_"})), (std::vector<std::int64_t>{4}));
  // "_" finds one row, not all four, so it is not treated as a single-character wildcard.
  EXPECT_EQ(list({"_"}).total, 1);
}

}  // namespace
