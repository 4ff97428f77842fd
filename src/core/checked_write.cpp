/*
 * Runs a caller's check-and-write body inside one IMMEDIATE transaction and turns the outcome into
 * a Status: empty on commit, the body's own refusal, or a 409 carrying the transaction error.
 */
#include "core/checked_write.h"

namespace core {

Status checkedWrite(storage::Db& db, std::string_view fallback, const WriteBody& body) {
  const WriteFailure failed{std::string(fallback)};
  Status outcome;
  std::string error;
  const bool committed = storage::runTransaction(
      db, storage::TxMode::Immediate,
      [&](storage::Db& inner, std::string&) {
        outcome = body(inner, failed);
        // Returning false here is what makes runTransaction roll back instead of committing.
        return outcome.ok();
      },
      &error);
  if (committed) return {};
  // A refusal of the body, else a failed BEGIN or COMMIT.
  if (!outcome.ok()) return outcome;
  return failed(error);
}

Status checkedWrite(std::string_view fallback, const WriteBody& body) {
  storage::DbGuard guard;
  return checkedWrite(guard.db(), fallback, body);
}

}  // namespace core
