#include "collection/figures.h"

#include <map>
#include <stdexcept>

#include "platform/time.h"

namespace collection {

std::vector<UploadDay> uploadsPerDay(storage::Db& db, std::time_t now, int days) {
  constexpr std::time_t kDay = std::time_t{24} * 60 * 60;
  std::vector<UploadDay> result;
  for (int i = days - 1; i >= 0; --i) result.push_back({platform::utcIso(now - i * kDay).substr(0, 10)});
  if (result.empty()) return result;

  // Log times are UTC texts ("YYYY-MM-DD HH:MM:SS" or ISO): their first ten characters are the day, and
  // every time of a day sorts at or after the day's text.
  std::map<std::string, UploadDay*> byDay;
  for (auto& day : result) byDay[day.day] = &day;
  auto q = db.prepare(
      "SELECT substr(created_at, 1, 10) AS day, SUM(status = 'success'), SUM(status = 'failed') "
      "FROM collector_logs WHERE stage = 'upload-report' AND status IN ('success', 'failed') "
      "AND created_at >= ?1 GROUP BY day");
  q.bind(1, result.front().day);
  while (q.next()) {
    const auto it = byDay.find(q.text(0));
    if (it == byDay.end()) continue;  // a time after today (a clock set wrong) is left out
    it->second->accepted = q.int64(1);
    it->second->failed = q.int64(2);
  }
  if (q.failed()) throw std::runtime_error("upload count failed: " + q.error());
  return result;
}

}  // namespace collection
