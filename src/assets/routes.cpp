/*
 * Turns HTTP requests for the asset register into calls on the register's operations and renders
 * their results. Query helpers split filter lists and read paging numbers. Body helpers validate
 * ids before the input is read. Each route then either uses the database through withDb or hands
 * its input to an operation whose outcome goes to render. The list route builds its JSON envelope
 * by appending to the response body and reports the total in a header.
 */
#include "assets/routes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assets/assets.h"
#include "assets/support_routes.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/text.h"

namespace assets {
namespace {

constexpr std::string_view kBase = "/api/assets";

// A missing parameter is passed on as an empty string, and platform::pageNumber decides the
// result.
std::optional<std::int64_t> pageNumber(const http::HttpRequest& request, const char* name) {
  return platform::pageNumber(request.queryValue(name).value_or(""));
}

// A filter's values: comma-separated, trimmed, empty pieces left out.
std::vector<std::string> listValues(const http::HttpRequest& request, const char* name) {
  std::vector<std::string> values;
  const std::string text = request.queryValue(name).value_or("");
  std::size_t start = 0;
  // The bound is inclusive so the piece after the last comma is read. "a, ,b," gives ["a", "b"],
  // and an empty parameter gives an empty list.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string value = trimmed(std::string_view(text).substr(start, comma - start));
    if (!value.empty()) values.push_back(std::move(value));
    start = comma + 1;
  }
  return values;
}

// All three ids are checked first, so a malformed one refuses the request with its own status
// before any field is copied. The names are stored trimmed.
core::Result<AssignInput> assignInput(const http::JsonBody& body) {
  const auto organizationId = body.id("organizationId");
  if (!organizationId) return organizationId.status();
  const auto departmentId = body.id("departmentId");
  if (!departmentId) return departmentId.status();
  if (const auto personId = body.id("personId"); !personId) return personId.status();
  AssignInput in;
  in.organizationId = *organizationId;
  in.departmentId = *departmentId;
  in.person = readPersonId(body.json());
  in.organizationName = trimmed(body.text("organizationName"));
  in.departmentName = trimmed(body.text("departmentName"));
  in.personName = trimmed(body.text("personName"));
  return in;
}

}  // namespace

namespace routes {

// Upper bound on the page size: a limit of 5000 becomes 1000.
constexpr std::int64_t kMaxPageLimit = 1000;

http::HttpResponse listAssets(const http::RequestContext& ctx) {
  const http::HttpRequest& request = ctx.request;
  AssetListQuery query;
  query.keyword = request.queryValue("keyword").value_or("");
  query.statuses = listValues(request, "status");
  query.categoryNames = listValues(request, "categoryName");
  query.dataSources = listValues(request, "dataSource");
  // A page asked for is at most 1000 assets; without a limit the whole register comes, as the list is
  // specified.
  if (const auto limit = pageNumber(request, "limit"))
    query.limit = std::min<std::int64_t>(*limit, kMaxPageLimit);
  // The offset falls back to 0 when absent or when pageNumber gives no value.
  query.offset = pageNumber(request, "offset").value_or(0);
  // The envelope is written around the list in place: the whole register can make a reply of hundreds of
  // megabytes, which okJson would copy once more.
  const AssetPage page = storage::withDb([&](storage::Db& db) { return assets::listAssets(db, query); });
  http::HttpResponse response;
  response.body = "{\"success\":true,\"data\":";
  // The compact view is asked for; any other view is the full summary form callers have always had.
  if (request.queryValue("view") == "compact") {
    appendCompactAssetsJson(response.body, page.rows);
  } else {
    appendAssetsJson(response.body, page.rows, false);
  }
  response.body += '}';
  // The page's total goes in a header because the body carries only the list.
  response.extraHeaders.emplace_back("X-Total-Count", std::to_string(page.total));
  return response;
}

http::HttpResponse getAsset(const http::RequestContext& ctx) {
  auto data = storage::withDb([&](storage::Db& db) { return assetDetailJson(db, ctx.id()); });
  // A detail lookup that yields nothing is reported as 404.
  if (!data) return http::failJson(404, "资产不存在");
  return http::okJson(std::move(*data));
}

http::HttpResponse createAsset(const http::RequestContext& ctx) {
  const auto body = http::JsonBody::parse(ctx.request.body);
  // personId is validated before the input is read, so a malformed id refuses the request before
  // the register is called.
  if (const auto personId = body.id("personId"); !personId) return http::refuse(personId.status());
  return http::render(assets::createAsset(readAssetInput(body.json())));
}

http::HttpResponse updateAsset(const http::RequestContext& ctx) {
  const auto body = http::JsonBody::parse(ctx.request.body);
  if (const auto personId = body.id("personId"); !personId) return http::refuse(personId.status());
  return http::render(assets::updateAsset(ctx.id(), readAssetInput(body.json())));
}

http::HttpResponse deleteAssets(const http::RequestContext& ctx) {
  // A body whose ids member is not a valid id list is refused before the register is called.
  const auto ids = http::JsonBody::parse(ctx.request.body).idList("ids");
  if (!ids) return http::refuse(ids.status());
  return http::render(assets::deleteAssets(*ids));
}

http::HttpResponse updateAssetStatus(const http::RequestContext& ctx) {
  const auto body = http::JsonBody::parse(ctx.request.body);
  const auto ids = body.idList("ids");
  if (!ids) return http::refuse(ids.status());
  return http::render(assets::updateAssetStatus(*ids, body.text("status")));
}

http::HttpResponse assignAsset(const http::RequestContext& ctx) {
  const auto input = assignInput(http::JsonBody::parse(ctx.request.body));
  if (!input) return http::refuse(input.status());
  return http::render(assets::assignAsset(ctx.id(), *input));
}

http::HttpResponse reportAssetException(const http::RequestContext& ctx) {
  return http::render(
      assets::reportAssetException(ctx.id(), http::JsonBody::parse(ctx.request.body).text("note")));
}

}  // namespace routes
}  // namespace assets
