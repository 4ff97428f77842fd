#include "assets/routes.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "assets/support_routes.h"
#include "http/body.h"
#include "http/envelope.h"

namespace assets {
namespace {

constexpr std::string_view kBase = "/api/assets";

// A decimal number and nothing else; nullopt otherwise. `saturate` reads a number too large for 64 bits as
// the largest one (paging), else it names nothing (ids).
std::optional<std::int64_t> decimal(std::string_view text, bool saturate = false) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range && saturate) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> pageNumber(const http::HttpRequest& request, const char* name) {
  const auto value = request.queryValue(name);
  return value ? decimal(*value, true) : std::nullopt;
}

// The whole numbers of the "ids" array; members of another type name no asset and are left out.
std::vector<std::int64_t> idList(const http::JsonBody& body) {
  std::vector<std::int64_t> ids;
  const auto& doc = body.json();
  const auto it = doc.find("ids");
  if (it == doc.end() || !it->is_array()) return ids;
  for (const auto& element : *it) {
    if (element.is_number_unsigned()) {
      const auto value = element.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ids.push_back(static_cast<std::int64_t>(value));
      }
    } else if (element.is_number_integer()) {
      ids.push_back(element.get<std::int64_t>());
    }
  }
  return ids;
}

// A company or department id of the assignment form: a row id or absent.
std::optional<std::int64_t> formId(const http::JsonBody& body, const char* key) {
  const auto value =
      body.integer(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!value || *value <= 0) return std::nullopt;
  return value;
}

http::HttpResponse render(Outcome outcome) {
  if (outcome.status == 201) return http::createdJson(std::move(outcome.dataJson));
  if (outcome.ok()) return http::okJson(std::move(outcome.dataJson), outcome.status);
  return http::failJson(outcome.status, outcome.message);
}

http::HttpResponse list(const http::HttpRequest& request) {
  AssetListQuery query;
  query.keyword = request.queryValue("keyword").value_or("");
  query.limit = pageNumber(request, "limit");
  query.offset = pageNumber(request, "offset").value_or(0);
  // The envelope is written around the list in place: the whole register can make a reply of hundreds of
  // megabytes, which okJson would copy once more.
  const AssetPage page = storage::withDb([&](storage::Db& db) { return listAssets(db, query); });
  http::HttpResponse response;
  response.body = "{\"success\":true,\"data\":";
  appendAssetsJson(response.body, page.rows, false);
  response.body += '}';
  response.extraHeaders.emplace_back("X-Total-Count", std::to_string(page.total));
  return response;
}

http::HttpResponse detail(std::int64_t id) {
  auto data = storage::withDb([&](storage::Db& db) { return assetDetailJson(db, id); });
  if (!data) return http::failJson(404, "资产不存在");
  return http::okJson(std::move(*data));
}

AssignInput assignInput(const http::JsonBody& body) {
  AssignInput in;
  in.organizationId = formId(body, "organizationId");
  in.departmentId = formId(body, "departmentId");
  in.person = readPersonId(body.json());
  in.organizationName = trimmed(body.text("organizationName"));
  in.departmentName = trimmed(body.text("departmentName"));
  in.personName = trimmed(body.text("personName"));
  return in;
}

// "/api/assets/{id}" and its actions.
std::optional<http::HttpResponse> handleItem(const http::HttpRequest& request, std::string_view rest) {
  std::string_view action;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    action = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  const std::string_view method = request.method;
  const bool known = action.empty() ? method == "GET" || method == "PUT"
                                    : (action == "assign" || action == "exception") && method == "POST";
  if (!known) return std::nullopt;
  // An id segment that is not a decimal number names no asset.
  const auto id = decimal(rest);
  if (!id) return http::failJson(404, "资产不存在");

  if (action.empty() && method == "GET") return detail(*id);
  const auto body = http::JsonBody::parse(request.body);
  if (action.empty()) return render(updateAsset(*id, readAssetInput(body.json())));
  if (action == "assign") return render(assignAsset(*id, assignInput(body)));
  return render(reportAssetException(*id, body.text("note")));
}

}  // namespace

std::optional<http::HttpResponse> handleAssetRoutes(const http::RequestContext& ctx) {
  if (auto response = handleSupportItems(ctx)) return response;
  if (auto response = handleDomainRecords(ctx)) return response;

  const http::HttpRequest& request = ctx.request;
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  if (path == kBase) {
    if (method == "GET") return list(request);
    if (method == "POST")
      return render(createAsset(readAssetInput(http::JsonBody::parse(request.body).json())));
    if (method == "DELETE") return render(deleteAssets(idList(http::JsonBody::parse(request.body))));
    return std::nullopt;
  }
  if (path.size() <= kBase.size() + 1 || path.substr(0, kBase.size() + 1) != "/api/assets/")
    return std::nullopt;
  const std::string_view rest = path.substr(kBase.size() + 1);
  if (rest == "status" && method == "PATCH") {
    const auto body = http::JsonBody::parse(request.body);
    return render(updateAssetStatus(idList(body), body.text("status")));
  }
  return handleItem(request, rest);
}

}  // namespace assets
