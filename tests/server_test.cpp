// The background server and the health check, against the real embedded server on loopback or a
// server object standing in where the real one cannot misbehave on purpose.
#include "desktop/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "desktop/errors.hpp"
#include "desktop/threads.hpp"
#include "support/loopback.hpp"

namespace http = webapp::http;
using namespace desktop::server;
using desktop::errors::ServerStartError;
using test_support::LoopbackClient;

namespace {

using namespace std::chrono_literals;

// Runs until closed; reports its port as the test says; closing may fail as an OS call would.
class FakeServer : public HttpServerLike {
 public:
  // The port is kept as given, either a number or text, so a test can make the server report a
  // port that is not a number.
  explicit FakeServer(std::variant<int, std::string> port, bool close_fails = false)
      : port_(std::move(port)), close_fails_(close_fails) {}
  std::variant<int, std::string> effective_port() const override { return port_; }
  // Blocks the calling thread until close() sets closed_. The predicate form also returns at once
  // if close ran before run began.
  void run() override {
    std::unique_lock lock(mutex_);
    closed_changed_.wait(lock, [this] { return closed_; });
  }
  // The flag is set under the lock and run is woken before any throw, so run returns even when
  // close fails.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    closed_changed_.notify_all();
    // The error is raised only after run has been released, like an OS close that fails after the
    // socket is gone.
    if (close_fails_) throw std::system_error(EBADF, std::generic_category(), "close");
  }

 private:
  std::variant<int, std::string> port_;
  bool close_fails_;
  std::mutex mutex_;
  std::condition_variable closed_changed_;
  // Guarded by mutex_; run's predicate reads it and close writes it.
  bool closed_ = false;
};

// The port and flag are captured by value, so the returned factory outlives this call. Each call
// builds a fresh FakeServer and ignores the handler and options.
ServerFactory fake_factory(std::variant<int, std::string> port, bool close_fails = false) {
  return [=](const http::Handler&, const ServerOptions&) -> std::unique_ptr<HttpServerLike> {
    return std::make_unique<FakeServer>(port, close_fails);
  };
}

// Answers every request with 204 and no body.
http::Response no_content(const http::Request&) { return {.status = 204}; }

// Returns the what() of the exception nested inside error, or an empty string when nothing is
// nested. rethrow_if_nested throws only when error also derives from std::nested_exception.
std::string nested_text(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "";
}

}  // namespace

TEST(BackgroundServer, ServesOnLoopbackUntilStopped) {
  BackgroundServer server(no_content);
  // Before start the port reads 0 and the base URL is built from that 0.
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:0");
  const std::string url = server.start();
  // The port is read only after the server accepts connections, so it is the port actually in use.
  server.wait_until_ready();
  const int port = server.port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(url, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(server.base_url(), url);
  EXPECT_TRUE(server.has_thread());
  {
    // The client is scoped so its connection is closed before stop runs.
    LoopbackClient client(port);
    ASSERT_TRUE(client.send(test_support::get_request("/")));
    EXPECT_EQ(client.read_response()->status, 204);
  }
  server.stop();
  EXPECT_EQ(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:0");
  EXPECT_FALSE(server.has_thread());
  // After stop nothing listens on the old port, so connecting raises std::system_error.
  EXPECT_THROW(LoopbackClient{port}, std::system_error);
  server.stop();  // twice is fine
}

TEST(BackgroundServer, StopWithoutStartAndAFailingCloseRaiseNothing) {
  BackgroundServer never_started(no_content);
  EXPECT_NO_THROW(never_started.stop());

  // The fake never binds port 5000. Its close throws, and stop must absorb that.
  BackgroundServer server(no_content, {.server_factory = fake_factory(5000, /*close_fails=*/true)});
  server.start();
  // This waits only for the start, not for readiness, since nothing listens on the fake's port.
  server.wait_until_started();
  EXPECT_NO_THROW(server.stop());
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(server.has_thread());
  // The flag is clear again: waiting for a start that never comes fails.
  EXPECT_THROW(server.wait_until_started(0s), ServerStartError);
}

TEST(BackgroundServer, AFactoryThatFailsStopsTheStartWithoutAThread) {
  const ServerFactory failing = [](const http::Handler&,
                                   const ServerOptions&) -> std::unique_ptr<HttpServerLike> {
    throw std::system_error(EADDRINUSE, std::generic_category(), "bind");
  };
  // One factory throws outright. The other builds a server whose port text is not a number, so
  // start fails after the factory succeeded.
  for (const auto& factory : {failing, fake_factory("port yok")}) {
    BackgroundServer server(no_content, {.server_factory = factory});
    try {
      server.start();
      FAIL() << "started";
    } catch (const ServerStartError& error) {
      EXPECT_EQ(error.message(), "Program başlatılamadı: yerel sunucu ayağa kalkmadı.");
      EXPECT_EQ(error.hint(), "Bilgisayarı yeniden başlatıp deneyin; sorun sürerse günlük dosyasına bakın.");
      EXPECT_EQ(error.exit_code(), 6);
      // The factory's error, or the failed port conversion, stays reachable as the nested cause.
      EXPECT_NE(nested_text(error), "") << "the factory's failure is kept as the cause";
    }
    EXPECT_FALSE(server.has_thread());
    EXPECT_EQ(server.port(), 0);
  }
}

// The factory records the options it receives and calls the handler directly, showing that
// requests reach no_content through the handler given to it.
TEST(BackgroundServer, APortReportedAsTextIsANumber) {
  ServerOptions given;
  BackgroundServer server(
      no_content,
      {.threads = 3, .server_factory = [&](const http::Handler& handler, const ServerOptions& options) {
         given = options;
         EXPECT_EQ(handler(http::make_request("GET", "/")).status, 204);
         return fake_factory("41435")(handler, options);
       }});
  // The text "41435" from the fake becomes the number 41435 in both the URL and port().
  EXPECT_EQ(server.start(), "http://127.0.0.1:41435");
  EXPECT_EQ(server.port(), 41435);
  // The server asks the factory for loopback on port 0 and passes the thread count from its own
  // options through unchanged.
  EXPECT_EQ(given.host, "127.0.0.1");
  EXPECT_EQ(given.port, 0);
  EXPECT_EQ(given.threads, 3);
  EXPECT_EQ(given.ident, std::nullopt);
  EXPECT_TRUE(given.clear_untrusted_proxy_headers);
}

TEST(BackgroundServer, WaitUntilReadyGivesUpAtTheDeadlineWhenNothingAccepts) {
  test_support::LoopbackSocket bound;  // bound, never listening: every connection is refused
  // The clock starts at its epoch and moves only when the injected sleep adds its pause, so no
  // real time passes.
  auto now = std::chrono::steady_clock::time_point{};
  int pauses = 0;
  BackgroundServer server(no_content, {.server_factory = fake_factory(bound.port()),
                                       .now = [&] { return now; },
                                       .sleep =
                                           [&](std::chrono::steady_clock::duration pause) {
                                             ++pauses;
                                             now += pause;
                                           }});
  server.start();
  try {
    // With a 2 s deadline, each failed connection attempt costs one pause on the fake clock.
    server.wait_until_ready(2s);
    FAIL() << "ready";
  } catch (const ServerStartError& error) {
    EXPECT_EQ(error.message(), "Program başlatılamadı: yerel sunucu yanıt vermedi.");
    EXPECT_EQ(error.hint(), "Güvenlik duvarı veya antivirüs yerel bağlantıyı engelliyor olabilir.");
    // The nested cause names the port that refused the connection.
    EXPECT_NE(nested_text(error).find(std::to_string(bound.port())), std::string::npos) << nested_text(error);
  }
  EXPECT_EQ(pauses, 40);  // 2 s in steps of 50 ms
}

TEST(BackgroundServer, StopWithARequestInFlightClosesItsConnection) {
  // inside reports that the handler has started. release holds the handler until the client has
  // seen the close.
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The shared_future is captured by value so the handler can be copied and still wait on the same
  // release.
  BackgroundServer server([&, released](const http::Request&) {
    inside.set_value();
    released.wait();
    return http::Response{.status = 200};
  });
  server.start();
  server.wait_until_ready();
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.send(test_support::get_request("/yavas")));
  // Waiting here ensures stop meets a request already inside the handler.
  inside.get_future().wait();

  // The handler is let go only once the client has seen its connection closed without an answer.
  std::string seen;
  std::thread watcher = desktop::threads::start([&] {
    seen = client.read_to_end();
    release.set_value();
  });
  // Stop runs on this thread while the watcher waits for end of stream and only then lets the
  // handler return.
  server.stop();
  watcher.join();
  // An empty read means the connection ended with no response bytes at all.
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(server.has_thread());
}

namespace {

// A hosted application for the health check: refuses every request without the token as the guard in
// front of it would, answers the others by path, and remembers what it was asked.
struct FakeApplication {
  struct Route {
    int status = 200;
    std::string location;  // for redirects; "{port}" is replaced
  };
  // Keyed by path alone, without the query, since handle looks up request.path.
  std::map<std::string, Route> routes;  // by path; a path missing is 404
  // Returned for any request whose query has no "t", whatever its path.
  int refused_status = 403;             // without "t" in the query
  // Guards targets and sent_cookies_or_tokens, which server threads write and the test reads
  // afterwards.
  std::mutex mutex;
  // Full targets, query included, in the order they arrived.
  std::vector<std::string> targets;
  // Targets of requests that carried a Cookie or an X-TS-Token header.
  std::vector<std::string> sent_cookies_or_tokens;
  // Declared last, so the routes, the mutex and the lists exist before the server does and outlive
  // it.
  BackgroundServer server{[this](const http::Request& request) { return handle(request); }};

  // Every request is recorded first. The token check then comes before the route lookup, so even
  // known paths are refused without "t".
  http::Response handle(const http::Request& request) {
    std::lock_guard lock(mutex);
    targets.push_back(request.target);
    if (request.header("Cookie") || request.header("X-TS-Token"))
      sent_cookies_or_tokens.push_back(request.target);
    if (!request.query_value("t")) return {.status = refused_status};
    const auto found = routes.find(request.path);
    if (found == routes.end()) return {.status = 404};
    if (!found->second.location.empty()) return redirect(request);
    return {.status = found->second.status};
  }

  // Only reached from handle after the path was found, so indexing routes adds no entry.
  http::Response redirect(const http::Request& request) {
    const Route& route = routes[request.path];
    std::string location = route.location;
    if (const size_t at = location.find("{port}"); at != std::string::npos) {
      // Six is the length of "{port}". The placeholder becomes the live port, so absolute
      // locations point back at this server.
      location.replace(at, 6, std::to_string(server.port()));
    }
    // The token is copied onto the location, so the followed request passes the refusal check.
    if (const auto token = request.query_value("t")) location += "?t=" + *token;
    http::Response response{.status = route.status};
    response.headers.set("Location", location);
    // A client keeping cookies would send this back.
    response.set_cookie({.name = "ts_oturum", .value = "cerez"});
    return response;
  }

  // Returns only once the server answers, so check_health never meets a server that is still
  // starting.
  std::string start() {
    server.start();
    server.wait_until_ready();
    return server.base_url();
  }
};

// Has the shape of a generated token: 43 URL-safe characters.
constexpr const char* kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

}  // namespace

// check_health asks twice, first without the token and then with it. Healthy means a 403 first and
// then 200 or 204; any other first answer is one error, and any other second answer is another
// that names the status.
TEST(CheckHealth, OutcomeByTheTwoAnswers) {
  const struct {
    const char* name;
    int refused_status;
    int guarded_status;
    const char* message;  // empty: healthy
    const char* hint;
  } cases[] = {
      {"refused, then 200", 403, 200, "", ""},
      {"refused, then 204", 403, 204, "", ""},
      {"not refused", 200, 200, "Program başlatılamadı: yerel erişim koruması devrede değil.",
       "Kurulum bozuk olabilir; programı yeniden kurun."},
      {"not found without the token", 404, 200, "Program başlatılamadı: yerel erişim koruması devrede değil.",
       "Kurulum bozuk olabilir; programı yeniden kurun."},
      {"application failing", 403, 500, "Program başlatılamadı: uygulama yanıt vermedi (HTTP 500).",
       "Günlük dosyasında ayrıntı bulabilirsiniz."},
      {"application not found", 403, 404, "Program başlatılamadı: uygulama yanıt vermedi (HTTP 404).",
       "Günlük dosyasında ayrıntı bulabilirsiniz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApplication app;
    app.refused_status = c.refused_status;
    // Only the health path has a route, so the second answer carries guarded_status.
    app.routes[HEALTH_PATH] = {.status = c.guarded_status};
    const std::string base = app.start();
    // An empty message marks a case expected to be healthy.
    if (*c.message == '\0') {
      EXPECT_NO_THROW(check_health(base, kToken));
    } else {
      try {
        check_health(base, kToken);
        ADD_FAILURE() << "healthy";
      } catch (const ServerStartError& error) {
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.hint(), c.hint);
      }
    }
  }
}

TEST(CheckHealth, AsksWithoutThenWithTheTokenAndNothingElse) {
  // Trailing slashes on the base must give the same targets, so check_health drops them before
  // adding the path.
  for (const char* suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    FakeApplication app;
    app.routes[HEALTH_PATH] = {.status = 200};
    // Without the token this route is refused, so its redirect is followed only on the second
    // request.
    app.routes["/durum"] = {.status = 302, .location = "/api/v1/setup/status/"};
    const std::string base = app.start() + suffix;
    check_health(base, kToken);
    check_health(base, kToken, {.path = "/durum"});
    std::lock_guard lock(app.mutex);
    // Each check asks its path bare, then with the token. The fifth target is the followed
    // redirect, with the token the fake appended, and the test expects it to equal HEALTH_PATH.
    EXPECT_EQ(app.targets, (std::vector<std::string>{
                               HEALTH_PATH,
                               std::string(HEALTH_PATH) + "?t=" + kToken,
                               "/durum",
                               std::string("/durum?t=") + kToken,
                               std::string(HEALTH_PATH) + "?t=" + kToken,
                           }));
    // The fake set a cookie on the redirect, yet no later request sent it, and the token only ever
    // travelled in the query.
    EXPECT_EQ(app.sent_cookies_or_tokens, std::vector<std::string>{}) << "no cookie kept, no token header";
  }
}

// Relative locations resolve against /kaynak. "hedef" becomes /hedef, just as "/hedef" and the
// same-host absolute forms do.
TEST(CheckHealth, FollowsRedirectsOfEveryFormUpToTheLimit) {
  const struct {
    const char* location;
    const char* message;  // empty: healthy
  } cases[] = {
      {"/hedef", ""},
      {"hedef", ""},
      {"http://127.0.0.1:{port}/hedef", ""},
      {"//127.0.0.1:{port}/hedef", ""},
      // Not followed: the redirect itself is the last answer.
      {"https://127.0.0.1:{port}/hedef", "Program başlatılamadı: uygulama yanıt vermedi (HTTP 307)."},
      {"http://localhost:{port}/hedef", "Program başlatılamadı: uygulama yanıt vermedi (HTTP 307)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    FakeApplication app;
    // 307 here means the failure message below names HTTP 307 when the redirect is not followed.
    app.routes["/kaynak"] = {.status = 307, .location = c.location};
    app.routes["/hedef"] = {.status = 200};
    const std::string base = app.start();
    if (*c.message == '\0') {
      EXPECT_NO_THROW(check_health(base, kToken, {.path = "/kaynak"}));
    } else {
      try {
        check_health(base, kToken, {.path = "/kaynak"});
        ADD_FAILURE() << "healthy";
      } catch (const ServerStartError& error) {
        EXPECT_EQ(error.message(), c.message);
      }
    }
  }

  // A chain of MAX_REDIRECTS steps is followed to its end; one more step and the redirect counts.
  for (const int steps : {MAX_REDIRECTS, MAX_REDIRECTS + 1}) {
    SCOPED_TRACE(steps);
    FakeApplication app;
    // Builds /adim/steps down to /adim/1, each pointing one lower. With 3 steps, for example,
    // /adim/3 leads to /adim/2, then /adim/1, then /adim/0.
    for (int i = steps; i > 0; --i) {
      app.routes[fmt::format("/adim/{}", i)] = {.status = 302, .location = fmt::format("/adim/{}", i - 1)};
    }
    app.routes["/adim/0"] = {.status = 200};
    const std::string base = app.start();
    // The first, tokenless request to the top of the chain is refused, so the chain is walked only
    // by the request with the token.
    const auto check = [&] { check_health(base, kToken, {.path = fmt::format("/adim/{}", steps)}); };
    if (steps == MAX_REDIRECTS) {
      EXPECT_NO_THROW(check());
    } else {
      try {
        check();
        ADD_FAILURE() << "healthy";
      } catch (const ServerStartError& error) {
        EXPECT_EQ(error.message(), "Program başlatılamadı: uygulama yanıt vermedi (HTTP 302).");
      }
    }
  }
}

// A refused connection becomes a ServerStartError, while a connection dropped mid-check must come
// out as TransportError.
TEST(CheckHealth, TransportFailures) {
  // Nothing accepts: the first request fails, and that is a start error of its own.
  {
    test_support::LoopbackSocket bound;
    try {
      check_health(fmt::format("http://127.0.0.1:{}", bound.port()), kToken);
      FAIL() << "healthy";
    } catch (const ServerStartError& error) {
      EXPECT_EQ(error.message(), "Program başlatılamadı: yerel sunucuya bağlanılamadı.");
      EXPECT_EQ(error.hint(), "Güvenlik duvarı veya antivirüs yerel bağlantıyı engelliyor olabilir.");
    }
  }
  // The refusal comes, then the connection with the token is dropped unanswered: that failure passes
  // unchanged, and its text does not carry the token.
  test_support::LoopbackSocket listener;
  listener.listen();
  // The fake thread answers the first connection with the refusal, then accepts the second and
  // closes it unanswered.
  std::thread fake = desktop::threads::start([&] {
    const int first = listener.accept();
    test_support::read_request_head(first);
    // Content-Length 0 and Connection: close let the client finish reading without waiting and
    // open a new connection for the next request.
    test_support::send_all(first, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(first);
    ::close(listener.accept());
  });
  try {
    check_health(fmt::format("http://127.0.0.1:{}", listener.port()), kToken);
    ADD_FAILURE() << "healthy";
  } catch (const ServerStartError& error) {
    // Reaching here fails the test: the dropped connection must not be turned into a start error.
    ADD_FAILURE() << error.message();
  } catch (const TransportError& error) {
    EXPECT_EQ(std::string(error.what()).find(kToken), std::string::npos) << error.what();
    // The error names the path it was asking for, though the token was in that request's query.
    EXPECT_NE(std::string(error.what()).find(HEALTH_PATH), std::string::npos) << error.what();
  }
  // The fake has made both accepts by now, so this join does not hang.
  fake.join();
}
