// The sample organisation (demo_data_sample.h): its status, loading it, removing exactly it again, and wiping
// all business data. Every row the sample creates is registered in `demo_data_registry` under one batch key,
// which is what makes the targeted removal possible. The sample's directory entries and assets are made by
// the directory's and the register's own writers and its collected data by the collector ingestion, fed one
// report per device, so they look exactly like real ones. Load, clear and clear-all each run in one
// transaction under the database lock on the calling request worker (all or nothing) and write their audit
// entry and telemetry event after the lock is released.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "http/context.h"
#include "http/message.h"

namespace maintenance {

struct EntityCounts {
  std::int64_t companies = 0;
  std::int64_t departments = 0;
  std::int64_t people = 0;
  std::int64_t assets = 0;
};

struct DemoStatus {
  bool hasDemoData = false;
  EntityCounts demo;      // registered sample entries
  EntityCounts business;  // every row of the tables, the sample included
};

// Takes the lock itself.
DemoStatus demoStatus();

// Refused (409) when the sample is already loaded or a step fails; nothing is written then.
core::Status loadDemoData();
// Removes the sample and everything that hangs on it. Refused (409) when data outside the sample still refers
// to a sample entry (a person in a sample department, an asset held by a sample person, ...): removing the
// entry would leave that data pointing at nothing.
core::Status clearDemoData();
// Removes all business data and restarts the row ids; settings, runtime state and packages stay.
core::Status clearAllBusinessData();

// GET /api/settings/demo-data
http::HttpResponse getDemoData(const http::RequestContext& ctx);
// POST /api/settings/demo-data/load
http::HttpResponse postDemoDataLoad(const http::RequestContext& ctx);
// POST /api/settings/demo-data/clear
http::HttpResponse postDemoDataClear(const http::RequestContext& ctx);
// POST /api/settings/demo-data/clear-all: only with the administrator's user name and password in the body.
http::HttpResponse postDemoDataClearAll(const http::RequestContext& ctx);

}  // namespace maintenance
