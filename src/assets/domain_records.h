// Asset domain records: typed side records around assets (accessories, consumables, licences, failure
// tickets, requests) whose status moves through a fixed table of actions, with a quantity and an event
// history. The pure rules are exposed for tests; every operation takes the database lock itself, so call it
// without holding a DbGuard. Request worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "assets/support_items.h"

namespace assets {

bool isDomainType(std::string_view type);
bool isDomainAction(std::string_view action);

// The status a record of `type` takes after `action`; pairs outside the table keep `current`.
std::string domainStatusAfter(std::string_view type, std::string_view action, const std::string& current);

// A consumable's quantity after a change by `delta`: never below zero, and saturated instead of overflowing.
std::int64_t consumableQuantityAfter(std::int64_t stored, std::int64_t delta);

// The members of a create or update body: texts trimmed (empty counts as absent), nullopt when not sent.
struct DomainRecordFields {
  std::string type;  // "" when not one of the five
  std::string code;
  std::string title;
  std::optional<std::string> status;
  std::optional<std::int64_t> assetId;
  std::optional<std::string> assetNo;
  std::optional<std::string> ownerName;
  std::optional<std::int64_t> quantity;
  std::optional<double> amount;
  std::optional<std::string> vendor;
  std::optional<std::string> startedAt;
  std::optional<std::string> dueAt;
  std::optional<std::string> description;
  std::optional<std::string> metadata;  // JSON text; absent or null: "{}"
};

struct DomainActionInput {
  std::string action;        // trimmed
  std::string note;          // trimmed
  std::string operatorName;  // the body's, else the signed-in operator's; "" for none
  std::optional<std::int64_t> quantityDelta;
};

// Newest change first; `type` filters only when it is one of the five, `keyword` matches code, title,
// asset number, owner and vendor.
Outcome listDomainRecords(std::string_view type, std::string_view keyword);
Outcome createDomainRecord(const DomainRecordFields& fields);
Outcome updateDomainRecord(std::int64_t id, const DomainRecordFields& fields);
Outcome deleteDomainRecord(std::int64_t id);
// The record's events, newest first.
Outcome listDomainEvents(std::int64_t id);
// Moves the record by the action table, records the event in the same transaction, answers the record.
Outcome applyDomainAction(std::int64_t id, const DomainActionInput& input);

}  // namespace assets
