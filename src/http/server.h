// The HTTP transport: accepts connections on the web port, reads one request per connection, hands complete
// requests to a fixed pool of workers that call the handler and write the one response, then closes.
// One I/O thread (the caller of run()) reads every connection without blocking, so idle or slow clients
// never hold a worker. Construct, start() and run() on one thread; the handler runs on the worker threads
// and the head screen on the I/O thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "http/message.h"

namespace http {

using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;
// Looks at a request whose header block is complete and which declares a body, before the body is read:
// nullopt lets the body be read; a response is sent at once instead and the body is never read. `head` has
// no body. Runs on the I/O thread, so it must not wait (no database lock): headers and configuration only.
using HeadScreen = std::function<std::optional<HttpResponse>(const HttpRequest& head, std::size_t bodyBytes)>;

struct HttpServerLimits {
  std::size_t maxHeaderBytes = std::size_t{64} * 1024;
  std::size_t maxBodyBytes = std::size_t{64} * 1024 * 1024;
  // Declared bodies of all requests held at once (being read, queued or handled) stay within this; a request
  // whose body would pass it is answered 503 before its body is read.
  std::size_t bodyBudgetBytes = std::size_t{256} * 1024 * 1024;
  // The whole request must have arrived within this time after the accept (else 408).
  std::chrono::milliseconds readTimeout{30000};
  // The whole response must be written within this time; a slower reader is cut, so slow readers cannot
  // keep the workers.
  std::chrono::milliseconds sendDeadline{60000};
  int workerCount = 8;
  // Connections beyond this many open ones are accepted and closed at once.
  int maxConnections = 2048;
  // The same for the open connections of one client address; loopback (local tools, a reverse proxy on this
  // machine) is not counted.
  int maxConnectionsPerAddress = 64;
};

struct StartResult {
  enum class Step { None, Socket, Bind, Listen };
  Step failedStep = Step::None;
  int error = 0;  // errno of the failed step
  bool ok() const { return failedStep == Step::None; }
};

class HttpServer {
 public:
  explicit HttpServer(RequestHandler handler, HttpServerLimits limits = {}, HeadScreen screen = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listening socket on 0.0.0.0:port (0 picks a free port) and raises the descriptor limit.
  StartResult start(std::uint16_t port);
  // The port actually bound, after a successful start().
  std::uint16_t boundPort() const;
  // Serves until `running` clears (noticed within about a second), then closes every socket and joins the
  // workers. False when the event loop or the workers could not be set up.
  bool run(const std::atomic<bool>& running);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The web port's listener thread body: starts the server on `settings.webPort` and serves until the runtime's
// running flag clears. A socket, bind or listen failure is logged, recorded as an installation event (a bind
// failure names the port's owner when it can be found) and stops the runtime. The environment variable
// TAVIK_TEST_SEND_DEADLINE_MS, when set, lowers the send deadline (milliseconds) so tests need not wait for
// it.
struct ListenerEvents {
  std::function<void(bool listening)> listeningChanged;
  std::function<void(const std::string& message)> portConflict;
};
void runHttpListener(const core::NativeIniSettings& settings, RequestHandler handler,
                     const ListenerEvents& events = {}, HeadScreen screen = {});

}  // namespace http
