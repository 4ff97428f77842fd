// The control console's routes under "/api/control-console/v1/": status, environment, about, issues,
// actions and their execution, tasks, stored events and the live event stream. All behind the administrator
// session (the route table's access column). Request worker threads.
#pragma once

#include "http/context.h"
#include "http/message.h"

namespace console {

http::HttpResponse getStatus(const http::RequestContext& ctx);
http::HttpResponse getEnvironment(const http::RequestContext& ctx);
http::HttpResponse getAbout(const http::RequestContext& ctx);
http::HttpResponse getIssues(const http::RequestContext& ctx);
http::HttpResponse getActions(const http::RequestContext& ctx);
// POST .../actions/<actionKey>:execute (the row's {key} is "<actionKey>:execute"); other names are 404.
http::HttpResponse executeAction(const http::RequestContext& ctx);
http::HttpResponse postTask(const http::RequestContext& ctx);
http::HttpResponse listTasks(const http::RequestContext& ctx);
http::HttpResponse getTask(const http::RequestContext& ctx);
http::HttpResponse listEvents(const http::RequestContext& ctx);
// The event stream: a first "status.updated" event with the console status, then every published event.
http::HttpResponse openEvents(const http::RequestContext& ctx);

}  // namespace console
