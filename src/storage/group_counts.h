// Rows of a GROUP BY count query, for the figures each feature reads of its own tables. Pure reads; the
// caller holds the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace storage {

struct GroupCount {
  std::optional<std::string> group;  // null for rows without a value
  std::int64_t count = 0;
};

// `sql` selects the group and its count, in the order to answer. A failing query throws: a figure that
// cannot be read must not pass for "none".
inline std::vector<GroupCount> groupCounts(Db& db, std::string_view sql) {
  std::vector<GroupCount> rows;
  auto q = db.prepare(std::string(sql));
  while (q.next()) rows.push_back({q.optionalText(0), q.int64(1)});
  if (q.failed()) throw std::runtime_error("group count failed: " + q.error());
  return rows;
}

}  // namespace storage
