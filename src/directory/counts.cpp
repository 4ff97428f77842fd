/*
 * Counts the rows of the companies, departments and people tables for the status reply.
 */
#include "directory/counts.h"

namespace directory {
DirectoryCounts countDirectory(storage::Db& db) {
  DirectoryCounts counts;
  counts.companies = storage::countRows(db, "SELECT COUNT(*) FROM organizations");
  counts.departments = storage::countRows(db, "SELECT COUNT(*) FROM departments");
  counts.people = storage::countRows(db, "SELECT COUNT(*) FROM people");
  return counts;
}

}  // namespace directory
