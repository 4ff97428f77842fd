// The asset register as a CSV download: every asset in the order of the asset list (latest collection first)
// with its holder, its latest snapshot's batch, source and versions, its hardware projection and device key.
// The reply is streamed: the order is fixed once (asset ids only), then the rows are read and written 500 at
// a time, each chunk under the database lock, so the register is never held in memory as text. An asset
// deleted during the download is left out; one changed during it is written as it is when its chunk is read.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace exports {

// GET /api/export/assets.xlsx
http::HttpResponse exportAssets(const http::RequestContext& ctx);

}  // namespace exports
