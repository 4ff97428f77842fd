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
// A number outside 32 bits is refused (400).
core::Result<std::optional<std::int64_t>> formId(const http::JsonBody& body, const char* key) {
  auto value =
      body.integer(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!value.ok()) return value;
  const std::optional<std::int64_t>& id = *value;
  if (!id || *id <= 0) return std::optional<std::int64_t>();
  return id;
}

core::Result<AssignInput> assignInput(const http::JsonBody& body) {
  const auto organizationId = formId(body, "organizationId");
  if (!organizationId) return organizationId.status();
  const auto departmentId = formId(body, "departmentId");
  if (!departmentId) return departmentId.status();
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

http::HttpResponse listAssets(const http::RequestContext& ctx) {
  const http::HttpRequest& request = ctx.request;
  AssetListQuery query;
  query.keyword = request.queryValue("keyword").value_or("");
  query.limit = pageNumber(request, "limit");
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
  return http::render(assets::createAsset(readAssetInput(http::JsonBody::parse(ctx.request.body).json())));
}

http::HttpResponse updateAsset(const http::RequestContext& ctx) {
  return http::render(
      assets::updateAsset(ctx.id(), readAssetInput(http::JsonBody::parse(ctx.request.body).json())));
}

http::HttpResponse deleteAssets(const http::RequestContext& ctx) {
  return http::render(assets::deleteAssets(idList(http::JsonBody::parse(ctx.request.body))));
}

http::HttpResponse updateAssetStatus(const http::RequestContext& ctx) {
  const auto body = http::JsonBody::parse(ctx.request.body);
  return http::render(assets::updateAssetStatus(idList(body), body.text("status")));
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
