/*
 * Implements the directory's pure rules: mapping operation sources to stored words and log texts,
 * building log action labels from the entity and source, numbering generated codes, and guarding
 * parent choices and status changes. The numbering works on decimal text through the private digit
 * helpers, so candidate codes of any length are compared and incremented without integer overflow.
 * Nothing here keeps state or touches the database.
 */
#include "directory/rules.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace directory {
namespace {

const char* entityWord(Entity entity) {
  switch (entity) {
    case Entity::Company:
      return "公司";
    case Entity::Department:
      return "部门";
    case Entity::Person:
      return "员工";
  }
  // Reached only for a value outside the enumerators; the label then ends with no entity word.
  return "";
}

bool allDigits(std::string_view text) {
  // Empty text is not a number, so a code equal to its prefix plus nothing is never counted.
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string withoutLeadingZeros(std::string_view digits) {
  // For example "0099" gives "99" and "000" gives "0", so every result keeps at least one digit.
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

// Both operands are digit texts without leading zeros.
bool lessDecimal(const std::string& a, const std::string& b) {
  // Without leading zeros the longer text is the larger number; equal lengths compare by
  // character, which for digits is numeric order.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string incrementDecimal(std::string digits) {
  // Adds one from the last digit leftward with carry: "199" gives "200", and an all-nines "99"
  // falls through the loop as "00" and becomes "100".
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

}  // namespace

std::string trimmed(std::string_view text) {
  return platform::trimmed(text);
}

// The comparison is exact after trimming, so "Import" or "BATCH" count as manual.
OperationSource normalizeOperationSource(std::string_view text) {
  const std::string word = trimmed(text);
  if (word == "import") return OperationSource::Import;
  if (word == "batch") return OperationSource::Batch;
  return OperationSource::Manual;
}

const char* sourceWord(OperationSource source) {
  switch (source) {
    case OperationSource::Import:
      return "import";
    case OperationSource::Batch:
      return "batch";
    case OperationSource::Manual:
      break;
  }
  return "manual";
}

const char* createSourceText(OperationSource source) {
  switch (source) {
    case OperationSource::Import:
      return "Excel导入";
    case OperationSource::Batch:
      return "批量新增";
    case OperationSource::Manual:
      break;
  }
  return "手动新增";
}

const char* updateSourceText(OperationSource source) {
  switch (source) {
    case OperationSource::Import:
      return "Excel导入";
    case OperationSource::Batch:
      return "批量编辑";
    case OperationSource::Manual:
      break;
  }
  return "普通编辑";
}

std::string createActionLabel(Entity entity, OperationSource source) {
  switch (source) {
    case OperationSource::Import:
      return std::string("导入新增") + entityWord(entity);
    case OperationSource::Batch:
      return std::string("批量新增") + entityWord(entity);
    case OperationSource::Manual:
      break;
  }
  return std::string("手动新增") + entityWord(entity);
}

std::string updateActionLabel(Entity entity, OperationSource source) {
  switch (source) {
    case OperationSource::Import:
      return std::string("导入更新") + entityWord(entity);
    case OperationSource::Batch:
      return std::string("批量编辑") + entityWord(entity);
    case OperationSource::Manual:
      break;
  }
  return std::string("编辑") + entityWord(entity);
}

std::string deleteActionLabel(Entity entity) {
  return std::string("删除") + entityWord(entity);
}

std::string personUpdateActionLabel(OperationSource source, const PersonPlacement& before,
                                    const PersonPlacement& after) {
  // Import and batch edits get the general label for their source; only manual edits look at what
  // changed.
  if (source != OperationSource::Manual) return updateActionLabel(Entity::Person, source);
  const bool statusChanged = before.employmentStatus != after.employmentStatus;
  const bool placementChanged = before.organizationId != after.organizationId ||
                                before.primaryDepartmentId != after.primaryDepartmentId;
  // A status-only change chooses its label by whether the new status is "inactive"; when both
  // status and placement changed, or neither did, the general edit label is used.
  if (statusChanged && !placementChanged)
    return after.employmentStatus == "inactive" ? "员工离职" : "员工复职";
  if (placementChanged && !statusChanged) return "调整员工归属";
  return "编辑员工";
}

std::string nextSequenceCode(std::string_view prefix, std::size_t width,
                             const std::vector<std::string>& candidates,
                             const std::function<bool(const std::string&)>& taken) {
  // Starting from "1" means that with no counted candidates the first code is prefix plus "1"
  // padded, e.g. "D01" for width 2.
  std::string next = "1";
  for (const std::string& code : candidates) {
    // Skips codes that do not start with the prefix and codes no longer than it.
    if (code.size() <= prefix.size() || code.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(code).substr(prefix.size());
    if (!allDigits(rest)) continue;
    // Longer remainders count only once the numbering itself has grown past the width ("100", not "0099").
    if (rest.size() != width && (rest.size() < width || rest.front() == '0')) continue;
    // Example with prefix "D", width 2: "D07" proposes "8", "D099" is skipped for its leading
    // zero, "D100" counts and proposes "101", so the result is "D101".
    const std::string following = incrementDecimal(withoutLeadingZeros(rest));
    if (lessDecimal(next, following)) next = following;
  }
  const auto render = [&](const std::string& number) {
    std::string out(prefix);
    // Numbers shorter than the width are zero-padded; longer ones are written in full.
    if (number.size() < width) out.append(width - number.size(), '0');
    return out + number;
  };
  std::string code = render(next);
  // An empty `taken` means no value is treated as used; otherwise the number is counted upward
  // until a free code appears.
  while (taken && taken(code)) {
    next = incrementDecimal(next);
    code = render(next);
  }
  return code;
}

bool isSelfOrDescendant(std::int64_t editedId, std::int64_t proposedParentId,
                        const std::map<std::int64_t, std::optional<std::int64_t>>& parentOf) {
  std::set<std::int64_t> visited;
  std::optional<std::int64_t> current = proposedParentId;
  while (current) {
    // Example: editing 5 with parentOf {3→5, 5→none} and proposed parent 3 walks 3, then 5, and
    // answers true; proposing 5 itself answers true at once.
    if (*current == editedId) return true;
    if (!visited.insert(*current).second) return false;
    const auto it = parentOf.find(*current);
    if (it == parentOf.end()) return false;
    current = it->second;
  }
  return false;
}

bool isDeactivation(std::string_view stored, std::string_view next) {
  // Examples: "active" to "paused" is a deactivation, "paused" to "inactive" is one, "inactive" to
  // "inactive" is not, and "paused" to "active" is not.
  if (next == "inactive" && stored != "inactive") return true;
  return stored == "active" && next != "active";
}

std::string unitStatusText(std::string_view status) {
  if (status == "active") return "启用";
  if (status == "inactive") return "停用";
  // Unknown status words are shown unchanged.
  return std::string(status);
}

std::string personStatusText(std::string_view status) {
  if (status == "active") return "在职";
  if (status == "inactive") return "离职";
  return std::string(status);
}

}  // namespace directory
