// Checks and writes of one operation run as one IMMEDIATE transaction under one lock scope, so two concurrent
// requests cannot both pass a uniqueness check. The body returns success to commit, or a refusal to roll back
// (nothing is written). A statement that fails is answered through `failed`: 409 with the database's message,
// or the operation's own text when the database gave none. Request worker threads; `checkedWrite` without a
// `Db` takes the lock, the other runs under the caller's guard.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "storage/database.h"

namespace core {

struct WriteFailure {
  std::string fallback;
  Status operator()(std::string_view databaseMessage) const {
    return Status::databaseFailure(409, databaseMessage, fallback);
  }
};

using WriteBody = std::function<Status(storage::Db& db, const WriteFailure& failed)>;

Status checkedWrite(storage::Db& db, std::string_view fallback, const WriteBody& body);
Status checkedWrite(std::string_view fallback, const WriteBody& body);

}  // namespace core
