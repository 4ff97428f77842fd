/*
 * Converts master-data and domain-record requests into the typed inputs of the assets module and
 * renders the outcomes. Body parsing is split by intent. sentText keeps a member that was sent
 * blank, so an update can tell "sent empty" from "not sent"; optionalText drops blanks for
 * optional record fields. Integer and id members are validated first, and a failure refuses the
 * request before any operation runs. Each route parses the body once through bodyOf and passes the
 * result to the matching assets function.
 */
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

// The trimmed string member; nullopt when it was not sent as a string.
std::optional<std::string> sentText(const http::JsonBody& body, const char* key) {
  auto value = body.string(key);
  if (!value) return std::nullopt;
  return platform::trimmed(*value);
}

// The trimmed string member; nullopt when not sent or empty.
std::optional<std::string> optionalText(const http::JsonBody& body, const char* key) {
  auto value = sentText(body, key);
  // Text that is empty after trimming, such as "  ", becomes nullopt.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string queryText(const http::HttpRequest& request, const char* name) {
  const auto value = request.queryValue(name);
  // An absent parameter reads as empty text. An empty type matches no column, so listSupportItems
  // refuses it with 400.
  return value ? platform::trimmed(*value) : std::string();
}

core::Result<SupportItemFields> supportItemFields(const http::JsonBody& body) {
  // A sortOrder that fails integer parsing refuses the whole body before any field is read.
  const auto sortOrder = body.integer("sortOrder");
  if (!sortOrder) return sortOrder.status();
  SupportItemFields fields;
  fields.type = sentText(body, "type");
  fields.code = sentText(body, "code");
  // Blank members stay empty strings here, so checkItem can refuse a blank code or name instead of
  // treating it as not sent.
  fields.name = sentText(body, "name");
  fields.status = sentText(body, "status");
  fields.description = sentText(body, "description");
  fields.sortOrder = *sortOrder;
  return fields;
}

core::Result<DomainRecordFields> domainRecordFields(const http::JsonBody& body) {
  const auto assetId = body.id("assetId");
  if (!assetId) return assetId.status();
  const auto quantity = body.integer("quantity");
  if (!quantity) return quantity.status();
  DomainRecordFields fields;
  fields.type = platform::trimmed(body.text("type"));
  // A type that isDomainType rejects is passed on as empty text.
  if (!isDomainType(fields.type)) fields.type.clear();
  fields.code = platform::trimmed(body.text("code"));
  fields.title = platform::trimmed(body.text("title"));
  fields.status = optionalText(body, "status");
  fields.assetId = *assetId;
  fields.assetNo = optionalText(body, "assetNo");
  fields.ownerName = optionalText(body, "ownerName");
  fields.quantity = *quantity;
  fields.amount = body.number("amount");
  fields.vendor = optionalText(body, "vendor");
  fields.startedAt = optionalText(body, "startedAt");
  fields.dueAt = optionalText(body, "dueAt");
  fields.description = optionalText(body, "description");
  // Metadata is kept as raw JSON text. An absent member or a literal null leaves it unset.
  if (auto raw = body.raw("metadata"); raw && *raw != "null") fields.metadata = std::move(*raw);
  return fields;
}

core::Result<DomainActionInput> domainActionInput(const http::RequestContext& ctx,
                                                  const http::JsonBody& body) {
  // A quantityDelta that fails integer parsing refuses the action.
  const auto quantityDelta = body.integer("quantityDelta");
  if (!quantityDelta) return quantityDelta.status();
  DomainActionInput input;
  input.action = platform::trimmed(body.text("action"));
  input.note = platform::trimmed(body.text("note"));
  input.operatorName = platform::trimmed(body.text("operatorName"));
  // A blank operatorName falls back to the user name of the request's principal.
  if (input.operatorName.empty()) input.operatorName = ctx.principal.userName;
  input.quantityDelta = *quantityDelta;
  return input;
}

http::JsonBody bodyOf(const http::RequestContext& ctx) {
  return http::JsonBody::parse(ctx.request.body);
}

}  // namespace

namespace routes {

http::HttpResponse listSupportItems(const http::RequestContext& ctx) {
  // The type comes from the query string, trimmed.
  return http::render(assets::listSupportItems(queryText(ctx.request, "type")));
}
http::HttpResponse createSupportItem(const http::RequestContext& ctx) {
  const auto fields = supportItemFields(bodyOf(ctx));
  if (!fields) return http::refuse(fields.status());
  return http::render(assets::createSupportItem(*fields));
}
http::HttpResponse updateSupportItem(const http::RequestContext& ctx) {
  const auto fields = supportItemFields(bodyOf(ctx));
  if (!fields) return http::refuse(fields.status());
  return http::render(assets::updateSupportItem(ctx.id(), *fields));
}
http::HttpResponse deleteSupportItem(const http::RequestContext& ctx) {
  return http::render(assets::deleteSupportItem(ctx.id()));
}

http::HttpResponse listDomainRecords(const http::RequestContext& ctx) {
  return http::render(
      assets::listDomainRecords(queryText(ctx.request, "type"), queryText(ctx.request, "keyword")));
}
http::HttpResponse createDomainRecord(const http::RequestContext& ctx) {
  const auto fields = domainRecordFields(bodyOf(ctx));
  if (!fields) return http::refuse(fields.status());
  return http::render(assets::createDomainRecord(*fields));
}
http::HttpResponse updateDomainRecord(const http::RequestContext& ctx) {
  const auto fields = domainRecordFields(bodyOf(ctx));
  if (!fields) return http::refuse(fields.status());
  return http::render(assets::updateDomainRecord(ctx.id(), *fields));
}
http::HttpResponse deleteDomainRecord(const http::RequestContext& ctx) {
  return http::render(assets::deleteDomainRecord(ctx.id()));
}
http::HttpResponse listDomainEvents(const http::RequestContext& ctx) {
  return http::render(assets::listDomainEvents(ctx.id()));
}
http::HttpResponse applyDomainAction(const http::RequestContext& ctx) {
  // The context goes along with the body because the operator name may come from the principal.
  const auto input = domainActionInput(ctx, bodyOf(ctx));
  if (!input) return http::refuse(input.status());
  return http::render(assets::applyDomainAction(ctx.id(), *input));
}

}  // namespace routes
}  // namespace assets
