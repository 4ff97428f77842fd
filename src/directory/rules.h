// Pure rules of the organisation directory: code numbering, the parent walk, operation sources and the action
// labels of the organisation log. No database, no state; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace directory {

enum class Entity { Company, Department, Person };
enum class OperationSource { Manual, Import, Batch };

// "import" and "batch" (exactly, after trimming) keep their meaning; anything else, absence included, is
// manual.
OperationSource normalizeOperationSource(std::string_view text);
// "manual", "import" or "batch": the word stored with the log entry.
const char* sourceWord(OperationSource source);
// How the log detail names the source: under "新增来源" on create and "变更来源" on update.
const char* createSourceText(OperationSource source);
const char* updateSourceText(OperationSource source);

std::string createActionLabel(Entity entity, OperationSource source);
std::string updateActionLabel(Entity entity, OperationSource source);
std::string deleteActionLabel(Entity entity);

// What decides the label of a manual edit of a person.
struct PersonPlacement {
  std::int64_t organizationId = 0;
  std::optional<std::int64_t> primaryDepartmentId;
  std::string employmentStatus;
};
std::string personUpdateActionLabel(OperationSource source, const PersonPlacement& before,
                                    const PersonPlacement& after);

inline constexpr std::size_t kCodeWidth = 2;
inline constexpr std::size_t kEmployeeNoWidth = 3;

// The next generated value: `prefix` + a sequence number zero-padded to `width`. Counts on from the largest
// number found among `candidates` that start with the prefix and whose remainder is only digits, either of
// exactly `width` or longer without a leading "0" (so numbering goes past "99" and "999"). Values for which
// `taken` answers true are skipped. Arbitrary lengths: the arithmetic is done on the decimal text.
std::string nextSequenceCode(std::string_view prefix, std::size_t width,
                             const std::vector<std::string>& candidates,
                             const std::function<bool(const std::string&)>& taken = {});

// Whether choosing `proposedParentId` as the parent of `editedId` would close a loop: the walk goes upward
// from the proposed parent through `parentOf` and stops at a row without parent, an unknown id or a row
// already visited (so a cycle already in the data ends it).
bool isSelfOrDescendant(std::int64_t editedId, std::int64_t proposedParentId,
                        const std::map<std::int64_t, std::optional<std::int64_t>>& parentOf);

// Whether an edit from `stored` to `next` status takes the record out of service, so the deactivation guards
// apply: setting "inactive" on a record that was not, and any status other than "active" on a record that was
// active (a made-up status must not slip past the guards).
bool isDeactivation(std::string_view stored, std::string_view next);

// Status words as the log detail shows them.
std::string unitStatusText(std::string_view status);    // companies and departments
std::string personStatusText(std::string_view status);  // people

std::string trimmed(std::string_view text);

}  // namespace directory
