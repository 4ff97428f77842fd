#include "assets/routes.h"

#include <algorithm>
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

// A decimal number and nothing else; one too large for 64 bits reads as the largest (paging).
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> pageNumber(const http::HttpRequest& request, const char* name) {
  const auto value = request.queryValue(name);
  return value ? decimal(*value) : std::nullopt;
}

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

constexpr std::int64_t kMaxPageLimit = 1000;

http::HttpResponse listAssets(const http::RequestContext& ctx) {
  const http::HttpRequest& request = ctx.request;
  AssetListQuery query;
  query.keyword = request.queryValue("keyword").value_or("");
  // A page asked for is at most 1000 assets; without a limit the whole register comes, as the list is
  // specified.
  if (const auto limit = pageNumber(request, "limit"))
    query.limit = std::min<std::int64_t>(*limit, kMaxPageLimit);
  query.offset = pageNumber(request, "offset").value_or(0);
  // The envelope is written around the list in place: the whole register can make a reply of hundreds of
  // megabytes, which okJson would copy once more.
  const AssetPage page = storage::withDb([&](storage::Db& db) { return assets::listAssets(db, query); });
  http::HttpResponse response;
  response.body = "{\"success\":true,\"data\":";
  appendAssetsJson(response.body, page.rows, false);
  response.body += '}';
  response.extraHeaders.emplace_back("X-Total-Count", std::to_string(page.total));
  return response;
}

http::HttpResponse getAsset(const http::RequestContext& ctx) {
  auto data = storage::withDb([&](storage::Db& db) { return assetDetailJson(db, ctx.id()); });
  if (!data) return http::failJson(404, "资产不存在");
  return http::okJson(std::move(*data));
}

http::HttpResponse createAsset(const http::RequestContext& ctx) {
  const auto body = http::JsonBody::parse(ctx.request.body);
  if (const auto personId = body.id("personId"); !personId) return http::refuse(personId.status());
  return http::render(assets::createAsset(readAssetInput(body.json())));
}

http::HttpResponse updateAsset(const http::RequestContext& ctx) {
  const auto body = http::JsonBody::parse(ctx.request.body);
  if (const auto personId = body.id("personId"); !personId) return http::refuse(personId.status());
  return http::render(assets::updateAsset(ctx.id(), readAssetInput(body.json())));
}

http::HttpResponse deleteAssets(const http::RequestContext& ctx) {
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
