#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/traced_error.hpp"
#include "desktop/http_server.hpp"
#include "desktop/threads.hpp"
#include "webapp/http.hpp"

namespace desktop::server {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_THREADS = 6;
inline constexpr const char* HEALTH_PATH = "/api/v1/setup/status/";
inline constexpr const char* LOGGER_NAME = "tirvan_vezav.server";
inline constexpr int MAX_REDIRECTS = 5;

inline constexpr const char* NOT_STARTED_MESSAGE = "Program başlatılamadı: yerel sunucu ayağa kalkmadı.";
inline constexpr const char* NOT_STARTED_HINT =
    "Bilgisayarı yeniden başlatıp deneyin; sorun sürerse günlük dosyasına bakın.";
inline constexpr const char* NO_ANSWER_MESSAGE = "Program başlatılamadı: yerel sunucu yanıt vermedi.";
inline constexpr const char* FIREWALL_HINT =
    "Güvenlik duvarı veya antivirüs yerel bağlantıyı engelliyor olabilir.";
inline constexpr const char* UNREACHABLE_MESSAGE = "Program başlatılamadı: yerel sunucuya bağlanılamadı.";
inline constexpr const char* UNGUARDED_MESSAGE =
    "Program başlatılamadı: yerel erişim koruması devrede değil.";
inline constexpr const char* UNGUARDED_HINT = "Kurulum bozuk olabilir; programı yeniden kurun.";
// {} is the status of the request with the token.
inline constexpr const char* APP_FAILED_MESSAGE = "Program başlatılamadı: uygulama yanıt vermedi (HTTP {}).";
inline constexpr const char* APP_FAILED_HINT = "Günlük dosyasında ayrıntı bulabilirsiniz.";

using Seconds = std::chrono::duration<double>;

// The server object as the shell uses it.
class HttpServerLike {
 public:
  virtual ~HttpServerLike() = default;
  // The port actually bound; some servers report it as decimal text.
  virtual std::variant<int, std::string> effective_port() const = 0;
  // Serves until `close`; blocks the calling thread.
  virtual void run() = 0;
  // Stops serving and releases the listening socket; may be called from another thread than the one
  // in `run`, which then returns.
  virtual void close() = 0;
};

struct ServerOptions {
  std::string host = DEFAULT_HOST;
  int port = 0;
  int threads = DEFAULT_THREADS;
  std::optional<std::string> ident;  // no header naming the server when absent
  bool clear_untrusted_proxy_headers = true;
};

// Takes the handler and the options; returns a server already bound and listening.
using ServerFactory =
    std::function<std::unique_ptr<HttpServerLike>(const webapp::http::Handler&, const ServerOptions&)>;

// The embedded server (desktop::http_server) with these limits and deadlines; the default factory is
// this with the default limits.
ServerFactory embedded_server_factory(const http_server::Limits& limits = {});

// An error of the transport, not of the answer: refused, reset, timed out, no such address. The text
// names the host, port and path, never the query.
class TransportError : public std::runtime_error, public base::traced_error::TracedError {
 public:
  using std::runtime_error::runtime_error;
};

struct BackgroundServerOptions {
  std::string host = DEFAULT_HOST;
  int threads = DEFAULT_THREADS;
  ServerFactory server_factory = {};  // default: embedded_server_factory()
  // The readiness poll's clock and pause; default: the steady clock and a real sleep.
  std::function<std::chrono::steady_clock::time_point()> now = {};
  std::function<void(std::chrono::steady_clock::duration)> sleep = {};
};

// Runs a server on a background thread. The main thread starts, waits, checks and stops; the
// background thread only runs the server.
class BackgroundServer {
 public:
  explicit BackgroundServer(webapp::http::Handler application, BackgroundServerOptions options = {});
  // Stops, as `stop` does.
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // Creates the server and its thread; returns `base_url`. errors::ServerStartError when the factory
  // fails, and then no thread exists.
  std::string start();
  // errors::ServerStartError when the background thread has not begun within `timeout`.
  void wait_until_started(Seconds timeout = Seconds(5.0));
  // Waits for the thread (at most 5 s or `timeout`), then until the port takes a connection, polled
  // every 50 ms with up to 1 s per attempt, for `timeout` more; errors::ServerStartError after that.
  void wait_until_ready(Seconds timeout = Seconds(15.0));
  // Closes the server (errors closing it are ignored) and waits at most 2 s for its thread, which is
  // let go after that. Safe to call twice or without `start`.
  void stop();

  // The bound port, 0 without a server.
  int port() const;
  // "http://" host ":" port, no trailing "/".
  std::string base_url() const;
  // Whether a background thread exists (started and not yet stopped).
  bool has_thread() const { return thread_.has_value(); }

 private:
  // Shared with the background thread, which may outlive this object once let go.
  struct Shared {
    std::mutex mutex;
    std::condition_variable started_changed;
    bool started = false;
    std::shared_ptr<HttpServerLike> server;
  };

  webapp::http::Handler application_;
  BackgroundServerOptions options_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::optional<threads::DaemonThread> thread_;  // the main thread's alone
};

struct HealthOptions {
  std::string path = HEALTH_PATH;
  Seconds timeout = Seconds(10.0);  // for each request
};

// Proves with two GET requests that one without the token is refused with 403 and one with it gets
// 2xx. Every failure is errors::ServerStartError, except a transport failure of the request with the
// token, which passes unchanged (a TransportError). Redirects are followed, at most MAX_REDIRECTS of
// them, to http:// addresses with a numeric host; the last answer counts. The requests carry no
// cookie and no token header.
void check_health(const std::string& base_url, const std::string& token, const HealthOptions& options = {});

}  // namespace desktop::server
