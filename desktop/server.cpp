#include "desktop/server.hpp"

// Asio 1.74 under C++20 needs <utility> before its own headers.
#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <exception>
#include <system_error>
#include <thread>

#include "desktop/errors.hpp"
#include "desktop/logging_setup.hpp"
#include "desktop/session_guard.hpp"

namespace desktop::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr const char* STARTED_LOG = "Yerel sunucu başladı (port {}).";
constexpr const char* RUN_FAILED_LOG = "Yerel sunucu beklenmedik biçimde durdu.";
constexpr const char* NO_SERVER = "Sunucu fabrikası sunucu vermedi.";
constexpr const char* BAD_PORT = "Sunucunun bildirdiği port geçersiz: '{}'.";
constexpr const char* BAD_URL = "Bu adrese istek gönderilemez: '{}'.";
constexpr const char* REQUEST_FAILED = "Yerel sunucuya istek gönderilemedi ({}): {}";
constexpr const char* TIMED_OUT = "süre doldu";
constexpr auto STOP_WAIT = std::chrono::seconds(2);
// Caps the wait for the serving thread's start in wait_until_ready, so a long readiness timeout is
// not spent waiting for the thread.
constexpr auto STARTED_WAIT_CAP = Seconds(5.0);
constexpr auto CONNECT_TIMEOUT = Seconds(1.0);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

logging_setup::Logger& log() { return logging_setup::get_logger(LOGGER_NAME); }

// Negative durations become zero, so a negative timeout ends the wait at once instead of being
// passed on to the clock.
Clock::duration to_clock(Seconds seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::max(seconds, Seconds::zero()));
}

// Adapts http_server::Server to HttpServerLike by forwarding each call.
class EmbeddedServer final : public HttpServerLike {
 public:
  EmbeddedServer(const webapp::http::Handler& handler, http_server::Options options)
      : server_(handler, std::move(options)) {}
  std::variant<int, std::string> effective_port() const override { return server_.port(); }
  void run() override { server_.run(); }
  void close() override { server_.close(); }

 private:
  http_server::Server server_;
};

// Text must be digits from end to end: "8080" gives 8080, while "80x", "-1" or "70000" throw
// invalid_argument, as does an int outside 0..65535.
int to_port(const std::variant<int, std::string>& reported) {
  if (const int* number = std::get_if<int>(&reported)) {
    if (*number < 0 || *number > 65535) throw std::invalid_argument(fmt::format(BAD_PORT, *number));
    return *number;
  }
  const std::string& text = std::get<std::string>(reported);
  int port = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    throw std::invalid_argument(fmt::format(BAD_PORT, text));
  }
  return port;
}

// Runs `io` until its work is done or `timeout` is over; then closes `socket`, lets the cancelled
// handlers run (they refer to the caller's locals) and answers false.
bool run_within(asio::io_context& io, Seconds timeout, tcp::socket& socket) {
  // The io_context stops by itself once every handler has finished, so stopped() means the work
  // completed within the timeout.
  io.run_for(to_clock(timeout));
  if (io.stopped()) return true;
  error_code ignored;
  // Closing cancels pending operations; restart and run let those cancellation handlers run before
  // the locals they capture are destroyed.
  socket.close(ignored);
  io.restart();
  io.run();
  return false;
}

struct Url {
  std::string host;  // a numeric address, without brackets
  unsigned short port = 80;
  std::string target;  // path and query

  std::string authority() const {
    const std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return port == 80 ? name : fmt::format("{}:{}", name, port);
  }
  // For error texts: the query may hold the token.
  std::string without_query() const {
    return fmt::format("http://{}{}", authority(), target.substr(0, target.find('?')));
  }
};

// Used in the bad-URL message, so the query (which may hold the token) and the fragment are never
// shown.
std::string cut_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

// "http://" with a numeric host; absent for anything else.
std::optional<Url> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !webapp::http::iequals(url.substr(0, scheme.size()), scheme))
    return std::nullopt;
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('#'));
  const size_t end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, end);
  Url out;
  out.target = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (out.target.front() == '?') out.target.insert(0, "/");
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || stop != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = static_cast<unsigned short>(value);
  }
  error_code invalid;
  asio::ip::make_address(out.host, invalid);
  if (invalid) return std::nullopt;
  return out;
}

// Where a Location header leads from `from`; absent when it leaves http:// and numeric hosts.
std::optional<Url> follow(const Url& from, std::string_view location) {
  // A colon before any '/' or '?' marks an absolute URL, which parse_url judges, so an "https:"
  // location is refused. Otherwise host and port are kept: from target "/a/b?x", "c" gives "/a/c",
  // "?y" gives "/a/b?y" and "/z" gives "/z".
  location = location.substr(0, location.find('#'));
  const size_t scheme_end = location.find(':');
  if (scheme_end != std::string_view::npos && scheme_end < location.find_first_of("/?"))
    return parse_url(location);
  if (location.starts_with("//")) return parse_url("http:" + std::string(location));
  Url next = from;
  const std::string path = from.target.substr(0, from.target.find('?'));
  if (location.starts_with("/")) {
    next.target = std::string(location);
  } else if (location.starts_with("?")) {
    next.target = path + std::string(location);
  } else {
    next.target = path.substr(0, path.rfind('/') + 1) + std::string(location);
  }
  return next;
}

struct Answer {
  int status = 0;
  std::optional<std::string> location;
};

// One GET on a connection of its own; only the head of the answer is read.
Answer get_once(const Url& url, Seconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  const tcp::endpoint endpoint(asio::ip::make_address(url.host), url.port);
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, url.target, 11};
  request.set(bhttp::field::host, url.authority());
  request.set(bhttp::field::accept, "*/*");
  request.set(bhttp::field::connection, "close");
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // With skip set, the read completes once the header is parsed and the body is never read.
  parser.skip(true);  // the body is not wanted
  error_code failure;
  socket.async_connect(endpoint, [&](error_code error) {
    if (error) {
      failure = error;
      return;
    }
    bhttp::async_write(socket, request, [&](error_code error, std::size_t) {
      if (error) {
        failure = error;
        return;
      }
      bhttp::async_read_header(socket, buffer, parser,
                               [&](error_code error, std::size_t) { failure = error; });
    });
  });
  if (!run_within(io, timeout, socket))
    throw TransportError(fmt::format(REQUEST_FAILED, url.without_query(), TIMED_OUT));
  if (failure) throw TransportError(fmt::format(REQUEST_FAILED, url.without_query(), failure.message()));
  Answer answer{.status = static_cast<int>(parser.get().result_int())};
  const auto location = parser.get().find(bhttp::field::location);
  if (location != parser.get().end()) answer.location = std::string(location->value());
  return answer;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status of one GET; error statuses are results, only transport failures throw.
int status_code(const std::string& url, Seconds timeout) {
  std::optional<Url> current = parse_url(url);
  if (!current) throw std::invalid_argument(fmt::format(BAD_URL, cut_query(url)));
  for (int redirects = 0;; ++redirects) {
    const Answer answer = get_once(*current, timeout);
    if (!is_redirect(answer.status) || !answer.location || redirects == MAX_REDIRECTS) return answer.status;
    std::optional<Url> next = follow(*current, *answer.location);
    if (!next) return answer.status;
    current = std::move(next);
  }
}

// One TCP connection that is closed at once; throws TransportError.
void connect_once(const std::string& host, int port, Seconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  const Url url{.host = host, .port = static_cast<unsigned short>(port), .target = "/"};
  error_code address_error;
  const auto address = asio::ip::make_address(host, address_error);
  if (address_error)
    throw TransportError(fmt::format(REQUEST_FAILED, url.without_query(), address_error.message()));
  error_code failure;
  socket.async_connect(tcp::endpoint(address, url.port), [&](error_code error) { failure = error; });
  if (!run_within(io, timeout, socket))
    throw TransportError(fmt::format(REQUEST_FAILED, url.without_query(), TIMED_OUT));
  if (failure) throw TransportError(fmt::format(REQUEST_FAILED, url.without_query(), failure.message()));
}

}  // namespace

// The limits are captured by value; each server gets the caller's host, port, threads, ident and
// proxy-header flag together with those limits.
ServerFactory embedded_server_factory(const http_server::Limits& limits) {
  return [limits](const webapp::http::Handler& handler,
                  const ServerOptions& options) -> std::unique_ptr<HttpServerLike> {
    return std::make_unique<EmbeddedServer>(
        handler, http_server::Options{
                     .host = options.host,
                     .port = options.port,
                     .threads = options.threads,
                     .ident = options.ident,
                     .clear_untrusted_proxy_headers = options.clear_untrusted_proxy_headers,
                     .limits = limits,
                 });
  };
}

BackgroundServer::BackgroundServer(webapp::http::Handler application, BackgroundServerOptions options)
    : application_(std::move(application)), options_(std::move(options)) {}

BackgroundServer::~BackgroundServer() {
  try {
    stop();
  } catch (...) {
    // A destructor reports nothing; `stop` already ignored what closing the server raised.
  }
}

// On any failure the half-made server is closed, with errors from closing swallowed, and
// ServerStartError is thrown with the original error nested. The server is published under the
// mutex before the thread starts, so port() and base_url() can already read it.
std::string BackgroundServer::start() {
  std::shared_ptr<HttpServerLike> server;
  try {
    const ServerFactory factory =
        options_.server_factory ? options_.server_factory : embedded_server_factory();
    server =
        factory(application_, ServerOptions{.host = options_.host, .port = 0, .threads = options_.threads});
    if (!server) throw std::runtime_error(NO_SERVER);
    // A server whose port cannot be read did not come up either.
    to_port(server->effective_port());
  } catch (...) {
    if (server) {
      try {
        server->close();
      } catch (...) {
      }
    }
    std::throw_with_nested(errors::ServerStartError(NOT_STARTED_MESSAGE, {.hint = NOT_STARTED_HINT}));
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->server = server;
  }
  // The thread marks itself started before it looks for the server; if stop ran first it finds
  // none and returns. Errors from run are logged, not rethrown.
  thread_.emplace([shared = shared_] {
    std::shared_ptr<HttpServerLike> serving;
    {
      std::lock_guard lock(shared->mutex);
      shared->started = true;
      shared->started_changed.notify_all();
      serving = shared->server;  // none when stopped before this thread began
    }
    if (!serving) return;
    try {
      serving->run();
    } catch (const std::exception& error) {
      log().error(RUN_FAILED_LOG, error);
    } catch (...) {
      log().error(RUN_FAILED_LOG);
    }
  });
  log().info(fmt::format(STARTED_LOG, port()));
  return base_url();
}

// Returns at once if the thread has already started; stop resets the flag, so after a stop this
// waits again.
void BackgroundServer::wait_until_started(Seconds timeout) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->started_changed.wait_for(lock, to_clock(timeout), [this] { return shared_->started; })) {
    throw errors::ServerStartError(NO_ANSWER_MESSAGE);
  }
}

// The deadline is set only after the start wait, so a timeout of 10 allows up to 5 s for the
// thread, then 10 s of connects of 1 s each with 50 ms pauses. With a zero timeout no connect is
// tried and ServerStartError is thrown without a nested error; otherwise the last TransportError
// is nested.
void BackgroundServer::wait_until_ready(Seconds timeout) {
  wait_until_started(std::min(timeout, STARTED_WAIT_CAP));
  const auto now = options_.now ? options_.now : [] { return Clock::now(); };
  const auto sleep =
      options_.sleep ? options_.sleep : [](Clock::duration pause) { std::this_thread::sleep_for(pause); };
  const auto deadline = now() + to_clock(timeout);
  std::exception_ptr last_error;
  while (now() < deadline) {
    try {
      connect_once(options_.host, port(), CONNECT_TIMEOUT);
      return;
    } catch (const TransportError&) {
      last_error = std::current_exception();
    }
    sleep(POLL_INTERVAL);
  }
  const errors::ServerStartError failure(NO_ANSWER_MESSAGE, {.hint = FIREWALL_HINT});
  if (!last_error) throw failure;
  try {
    std::rethrow_exception(last_error);
  } catch (const TransportError&) {
    std::throw_with_nested(failure);
  }
}

// The server is taken out under the lock, so port() then gives 0 and a thread that has not yet
// begun finds nothing. Closing happens outside the lock; system errors from close are ignored and
// any other is rethrown only after the join and the reset. A second call finds nothing to do.
void BackgroundServer::stop() {
  std::shared_ptr<HttpServerLike> server;
  {
    std::lock_guard lock(shared_->mutex);
    server = std::move(shared_->server);
    shared_->server.reset();
  }
  std::optional<threads::DaemonThread> thread;
  if (thread_) {
    thread.emplace(std::move(*thread_));
    thread_.reset();
  }
  std::exception_ptr failure;
  if (server) {
    try {
      server->close();
    } catch (const std::system_error&) {
      // The operating system would not close it cleanly; it is going away all the same.
    } catch (const boost::system::system_error&) {
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // A thread still running after this is let go when `thread` goes out of scope.
  if (thread) thread->join_for(STOP_WAIT);
  server.reset();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->started = false;
  }
  if (failure) std::rethrow_exception(failure);
}

// The pointer is copied under the lock and the port is read outside it; with no server the answer
// is 0.
int BackgroundServer::port() const {
  std::shared_ptr<HttpServerLike> server;
  {
    std::lock_guard lock(shared_->mutex);
    server = shared_->server;
  }
  return server ? to_port(server->effective_port()) : 0;
}

std::string BackgroundServer::base_url() const { return fmt::format("http://{}:{}", options_.host, port()); }

void check_health(const std::string& base_url, const std::string& token, const HealthOptions& options) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + options.path;
  int unguarded = 0;
  try {
    unguarded = status_code(url, options.timeout);
  } catch (const TransportError&) {
    std::throw_with_nested(errors::ServerStartError(UNREACHABLE_MESSAGE, {.hint = FIREWALL_HINT}));
  }
  // Without the token the guard must refuse with 403; any other status, 200 included, means the
  // guard is not working.
  if (unguarded != 403) throw errors::ServerStartError(UNGUARDED_MESSAGE, {.hint = UNGUARDED_HINT});
  // The token goes as it is: a generated one needs no encoding.
  const int guarded =
      status_code(fmt::format("{}?{}={}", url, session_guard::TOKEN_QUERY_PARAM, token), options.timeout);
  // Any status outside 2xx, such as 500, is formatted into the message.
  if (guarded < 200 || guarded > 299) {
    throw errors::ServerStartError(fmt::format(fmt::runtime(APP_FAILED_MESSAGE), guarded),
                                   {.hint = APP_FAILED_HINT});
  }
}

}  // namespace desktop::server
