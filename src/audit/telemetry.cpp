/*
 * Builds telemetry events from caller-supplied JSON and delivers them over HTTP from one
 * background thread. EmitTelemetryEvent reads the runtime configuration and fills a fixed-key
 * event through EventBuilder. It then pushes the event, together with its endpoint, onto the
 * bounded Sender queue. senderLoop pops one event at a time and posts it with libcurl through
 * sendPayload, and each outcome updates the shared DeliveryState counters that
 * GetTelemetryDeliveryState copies out. Queued events wait until startTelemetrySender runs;
 * stopTelemetrySender sets an abort deadline checked by both the loop and curl's progress
 * callback, then joins the thread.
 */
#include "audit/telemetry.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "audit/telemetry_event.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state.h"
#include "http/body.h"
#include "http/envelope.h"
#include "platform/time.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace audit {
namespace {

// Written as "schemaVersion" only when the caller's input has no numeric value under that key.
constexpr std::int64_t kEventFormatVersion = 2026050501;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "ZazidAroreTelemetry/1.0 "
    "Safari/537.36";
// Upper bound on the response bytes kept, so an error text copied from a response body is at most
// this long.
constexpr std::size_t kResponseTextLimit = 1024;

// ---- delivery state ----

struct DeliveryState {
  // Guards `state`; every writer and the copy made by GetTelemetryDeliveryState take it.
  std::mutex mutex;
  TelemetryDeliveryState state;
};

// Function-local static: built on first use and shared by every thread.
DeliveryState& delivery() {
  static DeliveryState instance;
  return instance;
}

// Counts one failure; an empty text becomes a generic message, and lastStatusCode keeps its
// previous value.
void recordFailure(const std::string& errorText) {
  auto& d = delivery();
  std::lock_guard lock(d.mutex);
  d.state.failureCount += 1;
  d.state.lastFailureAt = platform::utcNowIso();
  d.state.lastError = errorText.empty() ? std::string("telemetry delivery failed") : errorText;
}

// A success clears lastError, records the status only when one was received (above 0), and stamps
// lastHeartbeatSentAt only for "service-heartbeat" events.
void recordOutcome(const std::string& eventType, const TelemetrySendResult& result) {
  if (!result.ok) {
    recordFailure(result.errorText);
    return;
  }
  auto& d = delivery();
  std::lock_guard lock(d.mutex);
  const std::string now = platform::utcNowIso();
  d.state.successCount += 1;
  d.state.lastSuccessAt = now;
  d.state.lastError.reset();
  if (result.httpStatus > 0) d.state.lastStatusCode = result.httpStatus;
  if (eventType == "service-heartbeat") d.state.lastHeartbeatSentAt = now;
}

// ---- the queue and its sender ----

struct PendingEvent {
  // Taken from the configuration at enqueue time, so a queued event goes to the endpoint that was
  // current when it was emitted.
  std::string endpoint;
  std::string eventType;
  std::string body;
};

using SteadyClock = std::chrono::steady_clock;

// Shared by enqueue and senderLoop; `queue`, `capacity` and `stopping` are read and written only
// under `mutex`, while abortAt is atomic because curl's callback reads it without the lock.
struct Sender {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<PendingEvent> queue;
  // Zero makes enqueue drop every new event.
  std::size_t capacity = kTelemetryQueueCapacity;
  std::thread thread;
  bool stopping = false;
  // Steady-clock ticks after which a send in flight is abandoned; read by curl's progress callback.
  std::atomic<SteadyClock::rep> abortAt{SteadyClock::time_point::max().time_since_epoch().count()};
};

Sender& sender() {
  static Sender instance;
  return instance;
}

// With capacity 0 the new event itself is dropped; otherwise the oldest events are popped until
// there is room. Example: capacity 3 with 3 queued pops one and pushes the new one, so the size
// stays 3. A lowered capacity can pop several events, yet the call still counts one failure.
void enqueue(PendingEvent event) {
  auto& s = sender();
  bool dropped = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.capacity == 0) {
      dropped = true;
    } else {
      while (s.queue.size() >= s.capacity) {
        s.queue.pop_front();
        dropped = true;
      }
      s.queue.push_back(std::move(event));
    }
  }
  // Notified after the lock is released, so the woken sender can take the mutex at once.
  s.wake.notify_one();
  // Called outside the sender lock, so the delivery mutex is never taken while the sender mutex is
  // held.
  if (dropped) recordFailure("telemetry queue full");
}

// ---- HTTP delivery ----

void initCurlOnce() {
  // curl_global_init must run once before any handle; call_once makes start-up and direct sends
  // share that single call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// Empty when the URL has a scheme and a host, otherwise the failure text.
std::string checkEndpoint(const std::string& endpointUrl) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url) return "telemetry endpoint is invalid";
  if (curl_url_set(url.get(), CURLUPART_URL, endpointUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "telemetry endpoint is invalid";
  }
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  const bool hasScheme = curl_url_get(url.get(), CURLUPART_SCHEME, &rawScheme, 0) == CURLUE_OK;
  // Each string is owned as soon as it is returned, so every early return frees it.
  std::unique_ptr<char, CurlFree> scheme(rawScheme);
  const bool hasHost = curl_url_get(url.get(), CURLUPART_HOST, &rawHost, 0) == CURLUE_OK;
  std::unique_ptr<char, CurlFree> host(rawHost);
  if (!hasScheme || !hasHost || !scheme || !host || *host == '\0') return "telemetry endpoint is invalid";
  std::string name = scheme.get();
  // Lower-cased, so "HTTPS" is accepted as well.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name != "http" && name != "https") return "telemetry endpoint must use http or https";
  return {};
}

struct ResponseSink {
  std::string text;
  bool full = false;
};

// Appends only the room left under kResponseTextLimit. Example: with 1000 bytes held and a
// 100-byte chunk, 24 bytes are appended and the sink is full. Returning 0 (less than `length`)
// makes curl stop with CURLE_WRITE_ERROR, which sendPayload then accepts because `full` is set.
size_t collectResponse(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ResponseSink*>(user);
  const size_t length = size * count;
  sink->text.append(data, std::min(length, kResponseTextLimit - sink->text.size()));
  if (sink->text.size() < kResponseTextLimit) return length;
  // Enough of the answer is held: the status is known, the rest of the body is not worth reading.
  sink->full = true;
  return 0;
}

// A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK; abortAt holds the maximum
// tick count until a stop sets a real deadline.
int abortWhenDue(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abortAt = static_cast<const std::atomic<SteadyClock::rep>*>(user);
  return SteadyClock::now().time_since_epoch().count() >= abortAt->load() ? 1 : 0;
}

// Validates the URL, posts the body once and classifies the result. Without an abortAt pointer no
// progress callback is installed, so the send is bounded only by curl's timeouts.
TelemetrySendResult sendPayload(const std::string& endpointUrl, const std::string& bodyJson,
                                const std::atomic<SteadyClock::rep>* abortAt) {
  TelemetrySendResult result;
  result.errorText = checkEndpoint(endpointUrl);
  if (!result.errorText.empty()) return result;

  initCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.errorText = "HTTP open failed: curl_easy_init";
    return result;
  }
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  // Each append returns the new list head. On failure the list built so far is still owned by
  // `headers` and is freed on return.
  for (const char* header : {"Content-Type: application/json", "Accept: application/json",
                             "Expect:"}) {  // no 100-continue round trip for larger events
    curl_slist* appended = curl_slist_append(headers.get(), header);
    if (appended == nullptr) {
      result.errorText = "HTTP request initialization failed: curl_slist_append";
      return result;
    }
    // The appended list starts with the old one: ownership moves on, nothing is freed.
    static_cast<void>(headers.release());
    headers.reset(appended);
  }
  ResponseSink sink;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, endpointUrl.c_str());
  // Limits the transfer to the same two schemes that checkEndpoint accepts.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which matters on this non-main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl reads the body from this pointer without copying it; bodyJson outlives curl_easy_perform
  // because the caller owns it.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodyJson.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyJson.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 5L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);  // includes name resolution
  // Caps the whole exchange, including the connection phase, at 15 seconds.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectResponse);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  if (abortAt != nullptr) {
    // curl only calls the progress function when NOPROGRESS is off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenDue);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, abortAt);
  }

  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    result.errorText = "HTTP send failed: abandoned at stop";
    return result;
  }
  // A write error caused by a full sink means the answer arrived, so the code goes on to read the
  // status.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.full)) {
    result.errorText =
        std::string("HTTP send failed: ") + (errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
    return result;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.httpStatus = status;
  result.responseText = std::move(sink.text);
  // Only 2xx counts: 204 is a success, while 302 or 500 is a failure.
  result.ok = status >= 200 && status < 300;
  if (!result.ok) {
    // The (possibly truncated) response body is preferred as the failure text because it usually
    // says why the endpoint refused.
    result.errorText = !result.responseText.empty()
                           ? result.responseText
                           : "telemetry endpoint returned status " + std::to_string(status);
  }
  return result;
}

// Waits until there is work or a stop; while stopping it keeps sending queued events until the
// queue is empty or the deadline has passed. Past the deadline the remaining events are logged as
// dropped.
void senderLoop() {
  auto& s = sender();
  for (;;) {
    PendingEvent next;
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.stopping || !s.queue.empty(); });
      // Reached only with `stopping` set (the wait predicate); an empty queue means the flush is
      // done.
      if (s.queue.empty()) return;
      if (s.stopping && SteadyClock::now().time_since_epoch().count() >= s.abortAt.load()) {
        core::appendLog("Telemetry: " + std::to_string(s.queue.size()) + " queued events dropped at stop");
        s.queue.clear();
        return;
      }
      next = std::move(s.queue.front());
      s.queue.pop_front();
    }
    // Sent without any lock held: a slow endpoint holds up only this thread.
    try {
      recordOutcome(next.eventType, sendPayload(next.endpoint, next.body, &s.abortAt));
    } catch (const std::exception& e) {
      recordFailure(e.what());
    }
  }
}

// ---- the outgoing event ----

using Json = nlohmann::json;

std::string rawJson(const Json& value) {
  // Compact output; invalid UTF-8 is replaced rather than throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes the event's keys in call order into one JSON object. Each *Or method takes the caller's
// value when it has the expected type, else the fallback. It keeps a reference to `partial`, which
// must outlive the builder.
class EventBuilder {
 public:
  explicit EventBuilder(const Json& partial) : partial_(partial) { w_.beginObject(); }

  const Json* input(const char* key) const {
    const auto it = partial_.find(key);
    return it == partial_.end() ? nullptr : &*it;
  }
  // The input of any type, else `fallback` (JSON text).
  void anyOr(const char* key, std::string_view fallback) {
    const Json* v = input(key);
    // The fallback is raw JSON text, so "null" writes a JSON null and "{}" an empty object.
    w_.key(key).raw(v ? rawJson(*v) : std::string(fallback));
  }
  void stringOr(const char* key, const std::string& fallback) {
    const Json* v = input(key);
    // A value of the wrong type, such as the number 5 for a string key, is replaced by the
    // fallback.
    w_.field(key, v && v->is_string() ? v->get<std::string>() : fallback);
  }
  void numberOr(const char* key, std::string_view fallback) {
    const Json* v = input(key);
    w_.key(key).raw(v && v->is_number() ? rawJson(*v) : std::string(fallback));
  }
  void booleanOr(const char* key, bool fallback) {
    const Json* v = input(key);
    w_.field(key, v && v->is_boolean() ? v->get<bool>() : fallback);
  }
  core::JsonWriter& writer() { return w_; }

 private:
  const Json& partial_;
  core::JsonWriter w_;
};

// Callers describe their operation with keys of their own ("companyId", "assetNo", ...). The event has a
// fixed set of top-level keys, so the others travel under "properties" instead of being lost; keys the caller
// already put there win.
void foldUnknownKeysIntoProperties(Json& partial) {
  static const std::set<std::string> kKnown = {"eventType",
                                               "telemetryDomain",
                                               "productCode",
                                               "productName",
                                               "serviceName",
                                               "serviceArea",
                                               "templateVersion",
                                               "collectorRulesVersion",
                                               "collectorChannel",
                                               "publicBaseUrl",
                                               "hostName",
                                               "environment",
                                               "severity",
                                               "outcome",
                                               "message",
                                               "route",
                                               "spanName",
                                               "traceId",
                                               "pageKey",
                                               "featureKey",
                                               "actorId",
                                               "actorName",
                                               "sessionId",
                                               "metricName",
                                               "durationMs",
                                               "httpStatus",
                                               "metricValue",
                                               "schemaVersion",
                                               "health",
                                               "counts",
                                               "properties",
                                               "tags",
                                               "geo",
                                               "serviceHosted",
                                               "observedAt",
                                               "requestIp",
                                               "realIp"};
  auto properties = partial.find("properties");
  // When "properties" exists but is not an object, nothing is folded, and the unknown keys are
  // left out of the event.
  if (properties != partial.end() && !properties->is_object()) return;
  Json extra = Json::object();
  for (auto it = partial.begin(); it != partial.end(); ++it) {
    // Unknown keys are copied here but stay at the top level; EventBuilder never reads them there.
    if (!kKnown.count(it.key())) extra[it.key()] = it.value();
  }
  if (extra.empty()) return;
  Json merged = properties != partial.end() ? *properties : Json::object();
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    // Example: top-level "assetNo":"A1" with properties {"assetNo":"B2"} keeps "B2", while a new
    // top-level key "k" is added to properties.
    if (!merged.contains(it.key())) merged[it.key()] = it.value();
  }
  partial["properties"] = std::move(merged);
}

}  // namespace

// Parsing without exceptions turns malformed or non-object input into an empty object, so every
// field takes its fallback. installationId always comes from `facts`; a caller's own
// installationId is not a known key and ends up in properties.
TelemetryEvent buildTelemetryEvent(std::string_view partialEventJson, const core::RuntimeConfig& config,
                                   const TelemetryFacts& facts) {
  Json partial = Json::parse(partialEventJson, nullptr, false);
  if (!partial.is_object()) partial = Json::object();
  foldUnknownKeysIntoProperties(partial);
  EventBuilder b(partial);

  TelemetryEvent event;
  const Json* type = b.input("eventType");
  event.eventType =
      type && type->is_string() && !type->get<std::string>().empty() ? type->get<std::string>() : "ui-action";
  b.writer().field("eventType", event.eventType);
  b.anyOr("telemetryDomain", "null");
  b.writer().field("installationId", facts.installationId);
  b.stringOr("productCode", "ZazidArore");
  b.stringOr("productName", "塔维克资产管理");
  b.stringOr("serviceName", "ZazidAroreNativeCoreService");
  b.anyOr("serviceArea", "null");
  b.stringOr("templateVersion", config.templateVersion);
  b.stringOr("collectorRulesVersion", config.collectorRulesVersion);
  b.stringOr("collectorChannel", config.collectorChannel);
  b.stringOr("publicBaseUrl", config.publicBaseUrl);
  b.stringOr("hostName", facts.hostName);
  b.numberOr("schemaVersion", std::to_string(kEventFormatVersion));
  b.stringOr("environment", "production");
  b.booleanOr("serviceHosted", facts.serviceHosted);
  b.stringOr("observedAt", facts.observedAt);
  for (const char* key : {"severity", "outcome"}) b.anyOr(key, "null");
  for (const char* key : {"durationMs", "httpStatus"}) b.numberOr(key, "null");
  for (const char* key : {"message", "route", "spanName", "traceId", "pageKey", "featureKey", "actorId",
                          "actorName", "sessionId", "metricName"}) {
    b.anyOr(key, "null");
  }
  b.numberOr("metricValue", "null");
  for (const char* key : {"requestIp", "realIp"}) b.anyOr(key, "null");
  for (const char* key : {"health", "counts", "properties", "tags"}) b.anyOr(key, "{}");
  // "geo" appears only when the caller supplied it.
  if (b.input("geo") != nullptr) b.anyOr("geo", "null");
  b.writer().endObject();
  event.json = b.writer().take();
  return event;
}

std::string localHostName() {
  char name[256] = {0};
  // One byte is held back so the name stays terminated even if gethostname truncates it; a failure
  // returns an empty name.
  if (::gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

// The queue is not trimmed here; the next enqueue pops down to the new capacity.
void setTelemetryQueueCapacity(std::size_t capacity) {
  auto& s = sender();
  std::lock_guard lock(s.mutex);
  s.capacity = capacity;
}

std::size_t telemetryQueueSize() {
  auto& s = sender();
  std::lock_guard lock(s.mutex);
  return s.queue.size();
}

// Empties the queue and restores the default capacity and zeroed counters, but leaves a running
// sender thread alone.
void resetTelemetryForTesting() {
  {
    auto& s = sender();
    std::lock_guard lock(s.mutex);
    s.queue.clear();
    s.capacity = kTelemetryQueueCapacity;
  }
  auto& d = delivery();
  std::lock_guard lock(d.mutex);
  d.state = TelemetryDeliveryState{};
}

void EmitTelemetryEvent(const std::string& partialEventJson) {
  try {
    // The configuration is reloaded on each call. When telemetry is disabled or has no endpoint,
    // the call returns without counting anything.
    const core::RuntimeConfig config = core::loadRuntimeConfig();
    if (!config.telemetryEnabled || config.telemetryEndpoint.empty()) return;
    TelemetryFacts facts;
    // Takes the database lock through withDb.
    facts.installationId = storage::withDb([](storage::Db& db) { return storage::installationId(db); });
    facts.hostName = localHostName();
    facts.serviceHosted = core::serviceHostedFlag().load();
    facts.observedAt = platform::utcNowIso();
    TelemetryEvent event = buildTelemetryEvent(partialEventJson, config, facts);
    enqueue({config.telemetryEndpoint, std::move(event.eventType), std::move(event.json)});
  } catch (const std::exception& e) {
    // Also a caller that still holds the database lock: the event is lost, but counted.
    recordFailure(e.what());
  } catch (...) {
    recordFailure({});
  }
}

// Returns a copy, so callers read a consistent snapshot without holding the mutex.
TelemetryDeliveryState GetTelemetryDeliveryState() {
  auto& d = delivery();
  std::lock_guard lock(d.mutex);
  return d.state;
}

// Sends synchronously on the caller's thread, with no stop deadline; the result is not counted in
// the delivery state.
TelemetrySendResult SendTelemetryPayload(const std::string& endpointUrl, const std::string& bodyJson) {
  return sendPayload(endpointUrl, bodyJson, nullptr);
}

// Does nothing while a thread already exists. Resetting abortAt keeps an earlier stop's deadline
// from aborting the new thread's sends.
void startTelemetrySender() {
  auto& s = sender();
  std::lock_guard lock(s.mutex);
  if (s.thread.joinable()) return;
  initCurlOnce();
  s.stopping = false;
  s.abortAt.store(SteadyClock::time_point::max().time_since_epoch().count());
  s.thread = std::thread(senderLoop);
}

// Example: a deadline of 2000 ms lets sending continue for 2 s; after that, curl's callback aborts
// the send in flight and the loop drops the rest of the queue.
void stopTelemetrySender(std::chrono::milliseconds flushDeadline) {
  auto& s = sender();
  std::thread thread;
  {
    std::lock_guard lock(s.mutex);
    if (!s.thread.joinable()) return;
    s.stopping = true;
    s.abortAt.store((SteadyClock::now() + flushDeadline).time_since_epoch().count());
    // The thread is moved out under the lock, so a concurrent stop finds nothing joinable and
    // returns.
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  // Joined without the lock, since the loop needs the mutex to finish.
  thread.join();
  std::lock_guard lock(s.mutex);
  // Clears the stop state so startTelemetrySender can run again.
  s.stopping = false;
  s.abortAt.store(SteadyClock::time_point::max().time_since_epoch().count());
}

// Rejects only a missing or empty eventType. Any other body is answered as accepted, even when
// telemetry is off or the event is later dropped, and the whole original body is passed on to
// EmitTelemetryEvent.
http::HttpResponse postTelemetryEvent(const http::RequestContext& ctx) {
  const http::JsonBody body = http::JsonBody::parse(ctx.request.body);
  const std::optional<std::string> eventType = body.string("eventType");
  if (!eventType || eventType->empty()) return http::failJson(400, "eventType 不能为空");
  const std::optional<std::string> domain = body.string("telemetryDomain");
  EmitTelemetryEvent(ctx.request.body);

  core::JsonWriter w;
  w.beginObject();
  w.field("accepted", true);
  w.field("eventType", *eventType);
  w.field("telemetryDomain", domain);
  w.endObject();
  return http::okJson(w.take());
}

}  // namespace audit
