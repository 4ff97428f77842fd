// The console's operational actions (refresh, open the admin entry, export diagnostics, restart or stop the
// service, change the web port, back up or restore the database, reset the administrator credentials): one
// function runs any of them by key and answers a result object with the status code the action chose; every
// run ends by publishing "action.finished". Runs on the calling thread (a request worker or a console task
// thread); several may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace console {

struct ActionOutcome {
  std::string body;  // the result object
  int status = 200;
};

// Never refused as a whole: an unknown key answers 404 "ACTION_NOT_FOUND", a missing or bad parameter 400,
// a failed step 200 with `success` false. `payloadJson` is the request body as received.
ActionOutcome ExecuteConsoleAction(std::string_view actionKey, std::string_view payloadJson);

// The service manager operations the service actions call (app connects them; unset ones fail). Each
// answers whether the step succeeded.
struct ServiceHooks {
  std::function<bool()> restart;
  std::function<bool()> stop;
};
void setServiceHooks(ServiceHooks hooks);

}  // namespace console
