// Master data of the asset form: locations, suppliers, categories and depreciation schemes. An asset names an
// item by its text in the column of the item's type, so renaming an item renames it on the assets and an item
// still named by an asset cannot be deleted. Every operation takes the database lock itself: call it without
// holding a DbGuard. Request worker threads.
#pragma once

#include "core/status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace assets {

using core::Outcome;

// The asset column holding names of this item type; nullptr when the type is not one of the four.
const char* supportItemColumn(std::string_view type);

// The members of a create or update body, already trimmed; nullopt for a member that was not sent.
struct SupportItemFields {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::int64_t> sortOrder;
};

// Items of one type with the number of assets naming each; 400 when the type is not one of the four.
Outcome listSupportItems(std::string_view type);
Outcome createSupportItem(const SupportItemFields& fields);
// Fields not sent keep their stored values; a new name is carried to the assets in the same transaction.
Outcome updateSupportItem(std::int64_t id, const SupportItemFields& fields);
// Refused (409) while an asset still names the item.
Outcome deleteSupportItem(std::int64_t id);

}  // namespace assets
