#include "assets/support_routes.h"

#include <charconv>
#include <string>
#include <string_view>

#include "assets/domain_records.h"
#include "assets/support_items.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/text.h"

namespace assets {
namespace {

constexpr std::string_view kSupportBase = "/api/assets/support-items";
constexpr std::string_view kDomainBase = "/api/asset-domains";

// The trimmed string member; nullopt when it was not sent as a string.
std::optional<std::string> sentText(const http::JsonBody& body, const char* key) {
  auto value = body.string(key);
  if (!value) return std::nullopt;
  return platform::trimmed(*value);
}

// The trimmed string member; nullopt when not sent or empty.
std::optional<std::string> optionalText(const http::JsonBody& body, const char* key) {
  auto value = sentText(body, key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string queryText(const http::HttpRequest& request, const char* name) {
  const auto value = request.queryValue(name);
  return value ? platform::trimmed(*value) : std::string();
}

// A path id is a plain decimal number; anything else names no row.
std::optional<std::int64_t> parseId(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The part of `path` after `base` + "/", or nullopt when the path is not below `base`.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  if (path.size() <= base.size() + 1 || path.substr(0, base.size()) != base || path[base.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(base.size() + 1);
}

http::HttpResponse render(RegisterResult result) {
  if (result.status == 201) return http::createdJson(std::move(result.dataJson));
  if (result.ok()) return http::okJson(std::move(result.dataJson), result.status);
  return http::failJson(result.status, result.message);
}

SupportItemFields supportItemFields(const http::JsonBody& body) {
  SupportItemFields fields;
  fields.type = sentText(body, "type");
  fields.code = sentText(body, "code");
  fields.name = sentText(body, "name");
  fields.status = sentText(body, "status");
  fields.description = sentText(body, "description");
  fields.sortOrder = body.integer("sortOrder");
  return fields;
}

DomainRecordFields domainRecordFields(const http::JsonBody& body) {
  DomainRecordFields fields;
  fields.type = platform::trimmed(body.text("type"));
  if (!isDomainType(fields.type)) fields.type.clear();
  fields.code = platform::trimmed(body.text("code"));
  fields.title = platform::trimmed(body.text("title"));
  fields.status = optionalText(body, "status");
  // No row has an id of zero or below.
  if (auto assetId = body.integer("assetId"); assetId && *assetId > 0) fields.assetId = assetId;
  fields.assetNo = optionalText(body, "assetNo");
  fields.ownerName = optionalText(body, "ownerName");
  fields.quantity = body.integer("quantity");
  fields.amount = body.number("amount");
  fields.vendor = optionalText(body, "vendor");
  fields.startedAt = optionalText(body, "startedAt");
  fields.dueAt = optionalText(body, "dueAt");
  fields.description = optionalText(body, "description");
  if (auto raw = body.raw("metadata"); raw && *raw != "null") fields.metadata = std::move(*raw);
  return fields;
}

DomainActionInput domainActionInput(const http::RequestContext& ctx, const http::JsonBody& body) {
  DomainActionInput input;
  input.action = platform::trimmed(body.text("action"));
  input.note = platform::trimmed(body.text("note"));
  input.operatorName = platform::trimmed(body.text("operatorName"));
  if (input.operatorName.empty()) input.operatorName = ctx.principal.userName;
  input.quantityDelta = body.integer("quantityDelta");
  return input;
}

}  // namespace

std::optional<http::HttpResponse> handleSupportItems(const http::RequestContext& ctx) {
  const http::HttpRequest& request = ctx.request;
  const std::string_view method = request.method;
  if (request.path == kSupportBase) {
    if (method == "GET") return render(listSupportItems(queryText(request, "type")));
    if (method == "POST")
      return render(createSupportItem(supportItemFields(http::JsonBody::parse(request.body))));
    return std::nullopt;
  }
  const auto rest = below(request.path, kSupportBase);
  if (!rest || rest->find('/') != std::string_view::npos) return std::nullopt;
  if (method != "PUT" && method != "DELETE") return std::nullopt;
  const auto id = parseId(*rest);
  if (!id) return http::failJson(404, "主数据不存在");
  if (method == "DELETE") return render(deleteSupportItem(*id));
  return render(updateSupportItem(*id, supportItemFields(http::JsonBody::parse(request.body))));
}

std::optional<http::HttpResponse> handleDomainRecords(const http::RequestContext& ctx) {
  const http::HttpRequest& request = ctx.request;
  const std::string_view method = request.method;
  if (request.path == kDomainBase) {
    if (method == "GET")
      return render(listDomainRecords(queryText(request, "type"), queryText(request, "keyword")));
    if (method == "POST")
      return render(createDomainRecord(domainRecordFields(http::JsonBody::parse(request.body))));
    return std::nullopt;
  }
  const auto rest = below(request.path, kDomainBase);
  if (!rest) return std::nullopt;
  const auto slash = rest->find('/');
  const std::string_view idText = rest->substr(0, slash);
  const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest->substr(slash);

  enum class Op { Update, Delete, Events, Action };
  Op op;
  if (tail.empty() && method == "PUT") {
    op = Op::Update;
  } else if (tail.empty() && method == "DELETE") {
    op = Op::Delete;
  } else if (tail == "/events" && method == "GET") {
    op = Op::Events;
  } else if (tail == "/actions" && method == "POST") {
    op = Op::Action;
  } else {
    return std::nullopt;
  }

  const auto id = parseId(idText);
  if (!id) return http::failJson(404, "资产扩展记录不存在");
  switch (op) {
    case Op::Update:
      return render(updateDomainRecord(*id, domainRecordFields(http::JsonBody::parse(request.body))));
    case Op::Delete:
      return render(deleteDomainRecord(*id));
    case Op::Events:
      return render(listDomainEvents(*id));
    case Op::Action:
      return render(applyDomainAction(*id, domainActionInput(ctx, http::JsonBody::parse(request.body))));
  }
  return std::nullopt;
}

}  // namespace assets
