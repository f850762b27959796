// The embedded HTTP server on real loopback sockets, driven by raw bytes where a client would not
// send them. Deadlines are short where a test needs them to pass; no test measures time.
#include "desktop/http_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "desktop/threads.hpp"
#include "support/loopback.hpp"

namespace http = webapp::http;
using desktop::http_server::Limits;
using desktop::http_server::Server;
using test_support::LoopbackClient;
using test_support::RawResponse;

namespace {

using namespace std::chrono_literals;

// A server with its I/O thread for the length of a test.
class Running {
 public:
  // server_ is declared before loop_, so it is fully built, with its port already bound, before
  // the thread starts run().
  explicit Running(http::Handler handler, Limits limits = {})
      : server_(std::move(handler), {.limits = limits}), loop_([this] { server_.run(); }) {}
  // close() comes first so run() returns; the join then waits at most 30 s.
  ~Running() {
    server_.close();
    loop_.join_for(30s);
  }
  int port() const { return server_.port(); }

 private:
  Server server_;
  desktop::threads::DaemonThread loop_;
};

// Throws rather than asserting, so the helper also works inside expressions and on client threads.
RawResponse answer(LoopbackClient& client, const std::string& request) {
  if (!client.send(request)) throw std::runtime_error("the server went away");
  auto response = client.read_response();
  if (!response) throw std::runtime_error("closed without an answer");
  return *response;
}

// A fresh connection per call, so concurrent callers never share a socket.
RawResponse get(int port, std::string_view target, std::string_view fields = "") {
  LoopbackClient client(port);
  return answer(client, test_support::get_request(target, fields));
}

http::Response echo(const http::Request& request) {
  return {.status = 200, .body = request.method + " " + request.target};
}

}  // namespace

TEST(HttpServer, WritesStatusHeadersCookiesAndLengthAndKeepsTheConnection) {
  Running server([](const http::Request& request) {
    // A 204 is given a body here; the checks below expect it to go out without a Content-Length.
    if (request.path == "/bos") return http::Response{.status = 204, .body = "yok sayılır"};
    http::Response response{.status = 201, .body = "merhaba " + request.target};
    response.headers.set("Content-Type", "text/plain; charset=utf-8");
    // The server writes its own count: "merhaba /a?b=1" is 8 + 6 = 14 bytes, which the test
    // expects in place of 999.
    response.headers.set("Content-Length", "999");  // the server counts for itself
    response.set_cookie(
        {.name = "ts_oturum", .value = "abc", .path = "/", .same_site = "Strict", .http_only = true});
    return response;
  });
  LoopbackClient client(server.port());
  const RawResponse first = answer(client, test_support::get_request("/a?b=1"));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, "merhaba /a?b=1");
  EXPECT_EQ(first.header("content-length"), "14");
  EXPECT_EQ(first.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(first.header("set-cookie"), "ts_oturum=abc; Path=/; SameSite=Strict; HttpOnly");
  EXPECT_EQ(first.header("server"), std::nullopt) << first.head;

  // The same connection again, then two requests in one write, answered in order.
  const RawResponse empty = answer(client, test_support::get_request("/bos"));
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.header("content-length"), std::nullopt);
  // Both requests go out in one write, and the answers must come back in order on the same
  // connection.
  ASSERT_TRUE(client.send(test_support::get_request("/1") + test_support::get_request("/2")));
  EXPECT_EQ(client.read_response()->body, "merhaba /1");
  EXPECT_EQ(client.read_response()->body, "merhaba /2");

  // "Connection: close" is honoured: the answer, then the end.
  const RawResponse last = answer(client, test_support::get_request("/son", "Connection: close\r\n"));
  EXPECT_EQ(last.header("connection"), "close");
  // An empty read_to_end shows that nothing followed the answer before the close.
  EXPECT_EQ(client.read_to_end(), "");
}

TEST(HttpServer, ProxyHeadersNeverReachTheHandlerAndThePeerIsTheClient) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  std::string peer;
  Running server([&](const http::Request& request) {
    std::lock_guard lock(mutex);
    // Copied under the mutex because the handler runs on a server thread while the test reads
    // afterwards.
    seen = request.headers.fields();
    peer = request.peer;
    return http::Response{.status = 200};
  });
  LoopbackClient client(server.port());
  answer(client, test_support::get_request("/",
                                           "Forwarded: for=10.0.0.1\r\n"
                                           "X-Forwarded-For: 10.0.0.1\r\n"
                                           "x-forwarded-proto: https\r\n"
                                           "X-FORWARDED-HOST: okul.example\r\n"
                                           "X-Kalsin: evet\r\n"));
  std::lock_guard lock(mutex);
  // Only Host and X-Kalsin survive, so all four proxy fields are removed whatever their letter
  // case.
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1"}, {"X-Kalsin", "evet"}}));
  // The peer comes from the socket, the client's own loopback port, not from the Forwarded value.
  EXPECT_EQ(peer, fmt::format("127.0.0.1:{}", client.local_port()));
}

TEST(HttpServer, TrailerFieldsAfterAChunkedBodyAreNotTakenAsHeaders) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
  std::string body;
  Running server([&](const http::Request& request) {
    std::lock_guard lock(mutex);
    seen = request.headers.fields();
    body = request.body;
    return http::Response{.status = 200};
  });
  LoopbackClient client(server.port());
  // The trailer repeats X-Basta and adds a token and a cookie after the last chunk; none of them
  // may join the head's fields, and X-Basta keeps its head value.
  EXPECT_EQ(answer(client,
                   "POST / HTTP/1.1\r\nHost: x\r\nX-Basta: evet\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\nX-TS-Token: sonda\r\nCookie: ts_oturum=sonda\r\nX-Basta: sonda\r\n\r\n")
                .status,
            200);
  std::lock_guard lock(mutex);
  EXPECT_EQ(body, "abc");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"Host", "x"}, {"X-Basta", "evet"}, {"Transfer-Encoding", "chunked"}}));
}

TEST(HttpServer, SixRequestsAreInTheHandlerAtOnce) {
  constexpr int kWorkers = 6;
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  // Each handler waits until all six are inside; with fewer workers none of them would get there.
  Running server([&](const http::Request&) {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    // Each handler counts itself in and waits up to 30 s for all six; a worker pool of fewer than
    // six would leave someone waiting and return 503.
    const bool together = changed.wait_for(lock, 30s, [&] { return inside >= kWorkers; });
    return http::Response{.status = together ? 200 : 503};
  });
  std::vector<int> statuses(kWorkers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kWorkers; ++i) {
    // Each thread writes only its own slot, with i copied into the lambda.
    clients.push_back(desktop::threads::start([&, i] { statuses[i] = get(server.port(), "/").status; }));
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(statuses, std::vector<int>(kWorkers, 200));
}

TEST(HttpServer, FiftyIdleKeepAliveConnectionsLeaveRoomForAFreshRequest) {
  Running server(echo);
  std::vector<LoopbackClient> idle;
  // Fifty connections: even indices are served once and then kept open, while odd ones never send
  // a byte.
  for (int i = 0; i < 50; ++i) {
    idle.emplace_back(server.port());
    // Half have been served once and wait for their next request, half never sent anything.
    if (i % 2 == 0) {
      EXPECT_EQ(answer(idle.back(), test_support::get_request("/ilk")).status, 200);
    }
  }
  // A fresh client must still be answered while all fifty idle connections stay open.
  EXPECT_EQ(get(server.port(), "/taze").body, "GET /taze");
  // idle.front() is index 0, served once; it can still be served again after the fresh request.
  EXPECT_EQ(answer(idle.front(), test_support::get_request("/yine")).body, "GET /yine");
}

namespace {

struct Refused {
  const char* name;
  std::string request;
  int status;
};

// Requests the server refuses before the handler sees them.
std::vector<Refused> refused_requests() {
  // Lines are added until past 2u << 20 = 2,097,152 bytes, well beyond the 1 MiB body limit.
  std::string trailer_flood;
  while (trailer_flood.size() < (2u << 20)) trailer_flood += "X-Sondaki: bbbbbbbbbbbbbbbbbbbbbbbb\r\n";
  // Worked bounds: 9000 filler bytes exceed the 8 KiB head; 1048577 is 1 MiB + 1; hex 100001 is
  // the same 1,048,577 as a chunk size. The last two cases use 2 << 20 bytes of extension and of
  // trailer.
  return {
      {"head over 8 KiB", test_support::get_request("/", "X-Dolgu: " + std::string(9000, 'a') + "\r\n"), 431},
      {"declared body over 1 MiB", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413},
      {"chunk over 1 MiB", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
      {"not HTTP", "MERHABA DUNYA\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.1\r\nHost: x\r\n\r\n", 400},
      {"field without a colon", "GET / HTTP/1.1\r\nHost: x\r\nBozuk alan\r\n\r\n", 400},
      {"length that is no number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      // Without chunked last the body's end is unknown; taking the request as bodiless would read its
      // body as the next request.
      {"transfer coding other than chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /kacak HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"chunked not the last coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      // Neither a chunk's extension nor the trailer section counts towards the head or the body limit;
      // without a bound of its own the server would hold whatever arrives before the deadline.
      {"chunk extension without end",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" + std::string(2 << 20, 'b'),
       400},
      {"trailer section without end",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer_flood, 400},
  };
}

}  // namespace

TEST(HttpServer, OversizedAndMalformedRequestsAreRefusedAndTheConnectionClosed) {
  // Each case gets a connection of its own, and calls must stay 0 because the handler is never
  // reached.
  const std::vector<Refused> cases = refused_requests();
  std::atomic<int> calls = 0;
  Running server([&](const http::Request& request) {
    ++calls;
    return echo(request);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(server.port());
    const RawResponse refused = answer(client, c.request);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.header("connection"), "close");
    EXPECT_EQ(client.read_to_end(), "");
  }
  EXPECT_EQ(calls, 0);
}

// The same reading without a socket: the refusals above, and what one connection's bytes make.
TEST(HttpServer, ServeBytesReadsAndAnswersAsTheServerDoes) {
  int calls = 0;
  const http::Handler handler = [&](const http::Request& request) {
    ++calls;
    return http::Response{.status = 200, .body = request.method + " " + request.target + " " +
                                                 request.header("X-Sondaki").value_or("-") + " " + request.body};
  };
  for (const auto& c : refused_requests()) {
    SCOPED_TRACE(c.name);
    // A refused request still gives one exchange, marked not handled, carrying the status and the
    // bytes written.
    const auto exchanges = desktop::http_server::serve_bytes(handler, c.request);
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_FALSE(exchanges[0].handled);
    EXPECT_EQ(exchanges[0].status, c.status);
    EXPECT_NE(exchanges[0].written.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(calls, 0);

  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second =
      "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sondaki: 1\r\n\r\n";
  const std::string third = "HEAD /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The fourth request follows a "Connection: close" and must never be read, which is why the
  // count below is 3.
  const std::string input = first + second + third + "GET /okunmaz HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto exchanges = desktop::http_server::serve_bytes(handler, input);
  ASSERT_EQ(exchanges.size(), 3u);
  EXPECT_EQ(exchanges[0].body, "GET /a - ");
  // The trailer field X-Sondaki stays hidden from the handler, so "-" appears where its value
  // would go.
  EXPECT_EQ(exchanges[1].body, "POST /b - abc");
  EXPECT_EQ(exchanges[2].body, "");
  // The HEAD answer has no body but counts the handler's "HEAD /c - ": 4 + 1 + 2 + 1 + 1 + 1 = 10
  // bytes.
  EXPECT_NE(exchanges[2].written.find("Content-Length: 10\r\n"), std::string::npos);
  // request_begin and request_end are byte offsets into the input, so each exchange maps back to
  // the bytes it consumed.
  EXPECT_EQ(exchanges[1].request_begin, first.size());
  EXPECT_EQ(exchanges[2].request_begin, first.size() + second.size());
  EXPECT_EQ(exchanges[2].request_end, first.size() + second.size() + third.size());
  // A request cut off by the end of the input is not answered.
  EXPECT_TRUE(desktop::http_server::serve_bytes(handler, first.substr(0, 20)).empty());
}

TEST(HttpServer, RequestsJustInsideTheLimitsAreServed) {
  std::atomic<size_t> body_size = 0;
  Running server([&](const http::Request& request) {
    body_size = request.body.size();
    return http::Response{.status = 200};
  });
  // 8000 filler bytes plus the rest of the head stay under 8 KiB, against the 9000 that were
  // refused.
  EXPECT_EQ(get(server.port(), "/", "X-Dolgu: " + std::string(8000, 'a') + "\r\n").status, 200);
  LoopbackClient client(server.port());
  // Exactly 1,048,576 bytes is accepted, one byte under the refused 1048577.
  const std::string body(1024 * 1024, 'b');
  EXPECT_EQ(answer(client, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + body).status,
            200);
  EXPECT_EQ(body_size, body.size());
}

TEST(HttpServer, ASlowOrIdleClientIsCutOffWhileOthersAreServed) {
  // Each deadline short in turn, the other at its default, so that each must do the cutting alone.
  const struct {
    const char* name;
    Limits limits;
    std::string sent;
    const char* before_the_end;  // what the client reads before the server closes
  } cases[] = {
      {"head never ending", {.read_timeout = 300ms}, "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"nothing sent", {.idle_timeout = 300ms}, "", ""},
      {"idle after an answer",
       {.idle_timeout = 300ms},
       test_support::get_request("/ilk"),
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case, because each case shortens a different deadline.
    Running server(echo, c.limits);
    LoopbackClient slow(server.port());
    ASSERT_TRUE(slow.send(c.sent));
    // The other client is served while the slow one is still connected, so the cut-off affects one
    // connection only.
    EXPECT_EQ(get(server.port(), "/diger").body, "GET /diger");
    const std::string read = slow.read_to_end();
    EXPECT_EQ(read.substr(0, std::string_view(c.before_the_end).size()), c.before_the_end) << read;
    // With nothing expected before the end, the connection must close without a single byte.
    if (*c.before_the_end == '\0') {
      EXPECT_EQ(read, "");
    }
  }
}

TEST(HttpServer, WhatTheHandlerGetsWrongBecomes500AndServingGoesOn) {
  Running server([](const http::Request& request) {
    // Three handler faults: a throw, a header value with an embedded CR LF, and status 42; each
    // must become 500 with a "server_error" body, and the injected cookie must never reach the
    // head.
    if (request.path == "/patla") throw std::runtime_error("işleyici çöktü");
    http::Response response{.status = 200, .body = "tamam"};
    if (request.path == "/bozuk-baslik") response.headers.set("X-Yarilan", "a\r\nSet-Cookie: kotu=1");
    if (request.path == "/bozuk-durum") response.status = 42;
    return response;
  });
  LoopbackClient client(server.port());
  for (const char* path : {"/patla", "/bozuk-baslik", "/bozuk-durum"}) {
    SCOPED_TRACE(path);
    const RawResponse failed = answer(client, test_support::get_request(path));
    EXPECT_EQ(failed.status, 500);
    EXPECT_NE(failed.body.find("\"server_error\""), std::string::npos) << failed.body;
    EXPECT_EQ(failed.head.find("kotu"), std::string::npos) << failed.head;
  }
  // The same connection goes on serving after all three failures.
  EXPECT_EQ(answer(client, test_support::get_request("/")).body, "tamam");
}

TEST(HttpServer, CloseBeforeRunEndsRunAtOnceAndFreesThePort) {
  Server server(echo, {});
  const int port = server.port();
  EXPECT_GT(port, 0);
  // close() twice must be harmless, and run() then returns at once.
  server.close();
  server.close();
  server.run();  // returns: nothing left to serve
  // Connecting to the freed port now throws std::system_error.
  EXPECT_THROW(LoopbackClient{port}, std::system_error);
}

TEST(HttpServer, OptionsThatCannotWorkAreRefused) {
  // Zero threads and an ident containing CR LF are refused as invalid_argument; for a host that is
  // not an address, any exception is accepted.
  EXPECT_THROW(Server(echo, {.threads = 0}), std::invalid_argument);
  EXPECT_THROW(Server(echo, {.ident = "a\r\nb"}), std::invalid_argument);
  EXPECT_ANY_THROW(Server(echo, {.host = "yerel"}));
}
