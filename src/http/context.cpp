#include "http/context.h"

namespace http {
namespace {
thread_local ThreadRequestInfo tInfo;
}

void setThreadRequestInfo(ThreadRequestInfo info) {
  tInfo = std::move(info);
}

const ThreadRequestInfo& threadRequestInfo() {
  return tInfo;
}

}  // namespace http
