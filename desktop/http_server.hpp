#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/threads.hpp"
#include "webapp/http.hpp"

namespace desktop::http_server {

inline constexpr const char* BAD_REQUEST_MESSAGE = "İstek anlaşılamadı.";
inline constexpr const char* BODY_TOO_LARGE_MESSAGE = "İstek gövdesi çok büyük.";
inline constexpr const char* HEAD_TOO_LARGE_MESSAGE = "İstek başlıkları çok büyük.";

struct Limits {
  std::size_t max_head_bytes = 8 * 1024;     // request line and fields; more gets 431
  std::size_t max_body_bytes = 1024 * 1024;  // more gets 413
  // From a request's first byte to the end of its head, then again for its body and for writing the
  // answer: a client that sends or reads slowly is cut off then.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(15)};
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // How long closing waits for a worker still inside the handler before letting it go.
  std::chrono::milliseconds worker_stop_timeout{std::chrono::seconds(2)};
};

struct Options {
  std::string host = "127.0.0.1";    // an IP address
  int port = 0;                      // 0: the system picks a free one
  int threads = 6;                   // workers running the handler
  std::optional<std::string> ident;  // the "Server" header; none when absent
  // No proxy is trusted: Forwarded and X-Forwarded-* never reach the handler.
  bool clear_untrusted_proxy_headers = true;
  Limits limits = {};
};

// An HTTP/1.1 server on one I/O thread (the one in `run`) that hands each complete request to one of
// `threads` workers, so that a slow handler holds up no other connection and an idle keep-alive
// connection holds no worker. Malformed requests get 400 and the connection is closed; whatever the
// handler throws becomes 500. Requests are logged on the access logger by method and path only.
class Server {
 public:
  // Bound and listening when constructed, workers started; a failure throws std::system_error (or
  // std::invalid_argument for options that cannot work).
  Server(webapp::http::Handler handler, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const noexcept { return port_; }
  // Serves until `close`; returns at once after it.
  void run();
  // Stops accepting, closes every connection and drops requests waiting for a worker; a handler
  // already running finishes on its own. Safe from any thread, more than once.
  void close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
  std::vector<threads::DaemonThread> workers_;
  std::chrono::milliseconds worker_stop_timeout_;
  int port_ = 0;
};

// One request of serve_bytes and the server's answer to it.
struct Exchange {
  std::size_t request_begin = 0;  // the request's bytes in the input: [request_begin, request_end)
  std::size_t request_end = 0;
  bool handled = false;  // it reached the handler; otherwise the server refused it (400, 413, 431)
  int status = 0;
  std::string body;     // empty for a HEAD request
  std::string written;  // the whole answer as it goes out
};

// What a connection that received exactly `input` and then was closed by its peer gets: its requests
// read with the server's parser and limits and answered by `handler` as the server answers them, up to
// where the server would close the connection. No socket, no workers, no deadlines: the server's
// reading, in memory.
std::vector<Exchange> serve_bytes(const webapp::http::Handler& handler, std::string_view input,
                                  const Options& options = {});

}  // namespace desktop::http_server
