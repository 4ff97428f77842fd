/*
 * Records console events in the database, pushes them to WebSocket and event-stream subscribers,
 * and lists the stored ones back newest first.
 */
#include "console/events.h"

#include "core/json.h"
#include "http/push_streams.h"
#include "http/websocket.h"
#include "storage/database.h"

namespace console {

void PublishConsoleEvent(std::string_view eventType, std::string_view payloadJson) {
  // The insert is skipped when the database is closed; the pushes below run after `withDb`
  // returns, so no subscriber is written to under the database lock.
  storage::withDb([&](storage::Db& db) {
    if (!db.isOpen()) return;
    auto insert = db.prepare(
        "INSERT INTO control_console_events (event_type, payload_json, created_at) VALUES (?, ?, "
        "CURRENT_TIMESTAMP)");
    insert.bind(1, eventType).bind(2, payloadJson).run();
  });
  core::JsonWriter message;
  message.beginObject().field("type", eventType).key("data").raw(payloadJson).endObject();
  http::broadcastWebSocketText(message.str());
  http::publishToEventStreams(eventType, payloadJson);
}

std::string listEventsJson(std::int64_t limit, std::int64_t offset) {
  return storage::withDb([&](storage::Db& db) {
    core::JsonWriter w;
    w.beginArray();
    // A closed database yields an empty array, not an error.
    if (db.isOpen()) {
      auto rows = db.prepare(
          "SELECT event_type, payload_json FROM control_console_events ORDER BY id DESC LIMIT ? OFFSET ?");
      rows.bind(1, limit).bind(2, offset);
      while (rows.next()) {
        w.beginObject().field("eventType", rows.text(0)).key("data").rawOrString(rows.text(1)).endObject();
      }
    }
    w.endArray();
    return w.take();
  });
}

}  // namespace console
