#include "desktop/http_server.hpp"

// Asio 1.74 under C++20 needs <utility> before its own headers.
#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "desktop/logging_setup.hpp"
#include "webapp/router.hpp"

namespace desktop::http_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using BeastResponse = bhttp::response<bhttp::string_body>;

constexpr const char* LOGGER_NAME = "tirvan_vezav.server";
constexpr const char* LOOP_FAILED = "Yerel sunucu döngüsünde beklenmeyen hata.";
constexpr const char* BAD_OPTIONS = "Yerel sunucu seçenekleri geçersiz.";
constexpr const char* BAD_RESPONSE = "Yanıt olduğu gibi yazılamaz: durum kodu ya da başlık geçersiz.";
constexpr std::size_t READ_CHUNK = 4096;
// What one read of the parser may bring beyond a whole head (Beast reads up to 64 KiB at a time).
constexpr std::size_t READ_AHEAD = 64 * 1024;
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

logging_setup::Logger& log() { return logging_setup::get_logger(LOGGER_NAME); }

// The most a connection holds unparsed. A chunk's extension and the trailer section count towards
// neither the head nor the body limit, and the parser waits for their line ends however far off.
std::size_t buffer_limit(const Limits& limits) {
  return limits.max_head_bytes > SIZE_MAX - READ_AHEAD ? SIZE_MAX : limits.max_head_bytes + READ_AHEAD;
}

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

bool is_proxy_header(std::string_view name) {
  constexpr std::string_view family = "X-Forwarded-";
  return webapp::http::iequals(name, "Forwarded") ||
         (name.size() > family.size() && webapp::http::iequals(name.substr(0, family.size()), family));
}

bool is_token(std::string_view name) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

// A value holding a line break would let the rest of it pass as headers of its own.
bool is_field_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == value.npos;
}

// Framing is the server's business, whatever the handler says.
bool is_framing(std::string_view name) {
  return webapp::http::iequals(name, "Content-Length") || webapp::http::iequals(name, "Transfer-Encoding") ||
         webapp::http::iequals(name, "Connection");
}

struct Job {
  std::string method;
  std::string target;
  webapp::http::Headers headers;
  std::string body;
  std::string peer;
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;
};

BeastResponse to_beast(webapp::http::Response response, const Job& job,
                       const std::optional<std::string>& ident) {
  const int status = response.status;
  if (status < 100 || status > 599) throw std::invalid_argument(BAD_RESPONSE);
  BeastResponse out;
  out.version(job.version);
  out.result(static_cast<unsigned>(status));
  const std::string_view reason = webapp::http::reason_phrase(status);
  if (!reason.empty()) out.reason(beast::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : response.headers.fields()) {
    if (!is_token(name) || !is_field_value(value)) throw std::invalid_argument(BAD_RESPONSE);
    if (!is_framing(name)) out.insert(name, value);
  }
  for (const auto& cookie : response.cookies) out.insert(bhttp::field::set_cookie, cookie.header_value());
  if (ident) out.set(bhttp::field::server, *ident);
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    if (job.head) {
      // The size the body would have; a handler that left it out says nothing about it.
      if (!response.body.empty()) out.content_length(response.body.size());
    } else {
      out.body() = std::move(response.body);
      out.prepare_payload();
    }
  }
  out.keep_alive(job.keep_alive);
  return out;
}

webapp::http::Response internal_error(const webapp::http::Request& request, std::exception_ptr error) {
  try {
    return webapp::router::server_error(request, error);
  } catch (...) {
    return webapp::http::Response{.status = 500};
  }
}

using Parser = bhttp::request_parser<bhttp::string_body>;

// A parser for one request with the server's limits.
void limit(Parser& parser, const Limits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head_bytes, UINT32_MAX)));
  parser.body_limit(limits.max_body_bytes);
}

// A coding after chunked, or none, leaves the body's end unknown: such a request cannot be framed.
error_code check_framing(const Parser& parser) {
  if (parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
    return bhttp::error::bad_transfer_encoding;
  }
  return {};
}

// Taken right after the head: Beast adds the trailer fields after a chunked body to the same list, and
// fields sent after the body (a token, a cookie) must not count as the request's head.
webapp::http::Headers head_fields(const Parser& parser, const Options& options) {
  webapp::http::Headers headers;
  for (const auto& field : parser.get()) {
    std::string name = text(field.name_string());
    if (options.clear_untrusted_proxy_headers && is_proxy_header(name)) continue;
    headers.add(std::move(name), text(field.value()));
  }
  return headers;
}

Job job_of(Parser& parser, webapp::http::Headers headers, std::string peer) {
  auto& message = parser.get();
  Job job;
  job.method = text(message.method_string());
  job.target = text(message.target());
  job.headers = std::move(headers);
  job.body = std::move(message.body());
  job.peer = std::move(peer);
  job.version = message.version();
  job.keep_alive = message.keep_alive();
  job.head = message.method() == bhttp::verb::head;
  return job;
}

struct Refusal {
  int status;
  std::string_view code;
  std::string_view message;
};

// How a request that could not be read is answered; absent when nobody is left to answer (the peer
// went away or was too slow) and the connection just closes.
std::optional<Refusal> refusal_for(error_code error) {
  if (error == bhttp::error::header_limit) {
    return Refusal{431, "request_header_fields_too_large", HEAD_TOO_LARGE_MESSAGE};
  }
  if (error == bhttp::error::body_limit) return Refusal{413, "request_entity_too_large", BODY_TOO_LARGE_MESSAGE};
  const bool malformed = &error.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
                         error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
  if (!malformed) return std::nullopt;
  return Refusal{400, "bad_request", BAD_REQUEST_MESSAGE};
}

BeastResponse refusal_response(const Refusal& refusal, const Options& options) {
  Job job;  // HTTP/1.1, not kept alive
  return to_beast(webapp::router::error_response(refusal.status, refusal.code, refusal.message), job,
                  options.ident);
}

// Answers a request; what the handler throws becomes 500.
BeastResponse answer(const webapp::http::Handler& handler, Job& job, const Options& options) {
  webapp::http::Request request;
  webapp::http::Response response;
  try {
    request = webapp::http::make_request(
        job.method, job.target,
        {.headers = std::move(job.headers), .body = std::move(job.body), .peer = job.peer});
    response = handler(request);
  } catch (...) {
    response = internal_error(request, std::current_exception());
  }
  // Method and path only: the query may carry the launch token or a search term.
  logging_setup::get_logger(logging_setup::HTTP_ACCESS_LOGGER_NAME)
      .info(fmt::format("{} \"{} {}\" {}", job.peer, job.method, request.raw_path(), response.status));
  try {
    return to_beast(std::move(response), job, options.ident);
  } catch (...) {
    return to_beast(internal_error(request, std::current_exception()), job, options.ident);
  }
}

// Runs `context` until it is stopped; what escapes a handler is logged and the loop goes on.
void run_until_stopped(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      log().error(LOOP_FAILED, error);
    } catch (...) {
      log().error(LOOP_FAILED);
    }
  }
}

class Connection;

// Everything the I/O thread and the workers share. Sockets, the acceptor and the connection list are
// touched only on the I/O thread, or by `close` while no thread runs `io`.
class Core {
 public:
  Core(webapp::http::Handler handler, Options options)
      : work_guard(asio::make_work_guard(work)),
        acceptor(io),
        accept_retry(io),
        handler(std::move(handler)),
        options(std::move(options)) {
    const tcp::endpoint endpoint(asio::ip::make_address(this->options.host),
                                 static_cast<unsigned short>(this->options.port));
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  }

  void accept();
  void run();
  void close();
  void run_worker() { run_until_stopped(work); }

  // Declared first, destroyed last: whatever the other members hold refers to it.
  asio::io_context io;
  asio::io_context work;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  const webapp::http::Handler handler;
  const Options options;

 private:
  void shutdown();

  std::vector<std::weak_ptr<Connection>> connections_;
  std::mutex state_mutex_;
  bool running_ = false;
  bool closed_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Core& core)
      : core_(core),
        stream_(std::move(socket)),
        executor_(stream_.get_executor()),
        buffer_(buffer_limit(core.options.limits)) {
    error_code error;
    const auto remote = stream_.socket().remote_endpoint(error);
    if (!error) peer_ = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  }

  void start() { await_request(); }

  void close() {
    closed_ = true;
    stream_.close();
  }

 private:
  const Limits& limits() const { return core_.options.limits; }

  // Until its first byte the next request is idle time; from then on its head must arrive in time.
  void await_request() {
    if (buffer_.size() > 0) return read_head();
    stream_.expires_after(limits().idle_timeout);
    stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                            [self = shared_from_this()](error_code error, std::size_t n) {
                              if (error) return self->close();
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  void read_head() {
    parser_.emplace();
    limit(*parser_, limits());
    stream_.expires_after(limits().read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](error_code error, std::size_t) {
                               if (error) return self->fail(error);
                               self->read_body();
                             });
  }

  void read_body() {
    headers_ = head_fields(*parser_, core_.options);
    if (const error_code error = check_framing(*parser_)) return fail(error);
    if (parser_->is_done()) return dispatch();
    stream_.expires_after(limits().read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code error, std::size_t) {
      if (error) return self->fail(error);
      self->dispatch();
    });
  }

  void fail(error_code error) {
    if (closed_) return;
    const std::optional<Refusal> refusal = refusal_for(error);
    if (!refusal) return close();
    parser_.reset();
    write(std::make_shared<BeastResponse>(refusal_response(*refusal, core_.options)));
  }

  void dispatch() {
    stream_.expires_never();  // the handler may take its time; no read is pending meanwhile
    Job job = job_of(*parser_, std::move(headers_), peer_);
    parser_.reset();
    asio::post(core_.work, [self = shared_from_this(), job = std::move(job)]() mutable {
      auto response = std::make_shared<BeastResponse>(answer(self->core_.handler, job, self->core_.options));
      asio::post(self->executor_, [self, response] { self->write(response); });
    });
  }

  void write(const std::shared_ptr<BeastResponse>& response) {
    if (closed_) return;
    const bool keep_alive = response->keep_alive();
    stream_.expires_after(limits().read_timeout);
    bhttp::async_write(stream_, *response,
                       [self = shared_from_this(), response, keep_alive](error_code error, std::size_t) {
                         if (error) return self->close();
                         if (!keep_alive) return self->linger();
                         self->await_request();
                       });
  }

  // Closing with unread bytes would reset the connection and could take the answer with it: say
  // that nothing more comes, then read until the peer closes or the time is up.
  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(limits().read_timeout);
    buffer_.clear();  // what is left unread is dropped; a full buffer would have no room to drain into
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(READ_CHUNK),
                            [self = shared_from_this()](error_code error, std::size_t) {
                              if (error) return self->close();
                              self->drain();
                            });
  }

  Core& core_;  // outlives every handler that runs on the I/O thread
  beast::tcp_stream stream_;
  const beast::tcp_stream::executor_type executor_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  webapp::http::Headers headers_;  // of the request being read
  std::string peer_;
  bool closed_ = false;
};

void Core::accept() {
  acceptor.async_accept(io, [this](error_code error, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (error) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      accept_retry.expires_after(ACCEPT_RETRY);
      accept_retry.async_wait([this](error_code wait_error) {
        if (!wait_error && acceptor.is_open()) accept();
      });
      return;
    }
    std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    connections_.push_back(connection);
    connection->start();
    accept();
  });
}

void Core::shutdown() {
  error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  for (const auto& weak : connections_) {
    if (const auto connection = weak.lock()) connection->close();
  }
  connections_.clear();
}

void Core::run() {
  {
    std::lock_guard lock(state_mutex_);
    if (closed_) return;
    running_ = true;
  }
  run_until_stopped(io);
  std::lock_guard lock(state_mutex_);
  running_ = false;
  if (closed_) shutdown();
}

void Core::close() {
  {
    std::lock_guard lock(state_mutex_);
    if (closed_) return;
    closed_ = true;
    if (!running_) {
      shutdown();
    } else {
      asio::post(io, [this] {
        shutdown();
        io.stop();
      });
    }
  }
  // Requests still waiting for a worker are dropped with their connections.
  work_guard.reset();
  work.stop();
}

// A connection whose peer has sent `input` and then closed its side; what is written to it is kept.
class MemoryConnection {
 public:
  explicit MemoryConnection(std::string_view input) : input_(input) {}

  std::size_t consumed() const noexcept { return consumed_; }
  std::string take_written() { return std::exchange(written_, {}); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& error) {
    error = {};
    if (consumed_ == input_.size()) {
      error = asio::error::eof;
      return 0;
    }
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(input_.substr(consumed_)));
    consumed_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code error;
    const std::size_t n = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& error) {
    error = {};
    const std::size_t n = asio::buffer_size(buffers);
    const std::size_t at = written_.size();
    written_.resize(at + n);
    asio::buffer_copy(asio::buffer(written_.data() + at, n), buffers);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code error;
    return write_some(buffers, error);
  }

 private:
  std::string_view input_;
  std::size_t consumed_ = 0;
  std::string written_;
};

}  // namespace

std::vector<Exchange> serve_bytes(const webapp::http::Handler& handler, std::string_view input,
                                  const Options& options) {
  MemoryConnection connection(input);
  beast::flat_buffer buffer(buffer_limit(options.limits));
  std::vector<Exchange> exchanges;
  const auto position = [&] { return connection.consumed() - buffer.size(); };
  const auto written = [&](Exchange& exchange, BeastResponse& response) {
    exchange.status = static_cast<int>(response.result_int());
    exchange.body = response.body();
    error_code ignored;
    bhttp::write(connection, response, ignored);
    exchange.written = connection.take_written();
    exchanges.push_back(std::move(exchange));
  };
  for (;;) {
    if (buffer.size() == 0) {
      error_code error;
      const std::size_t n = connection.read_some(buffer.prepare(READ_CHUNK), error);
      if (error) break;
      buffer.commit(n);
    }
    Exchange exchange;
    exchange.request_begin = position();
    Parser parser;
    limit(parser, options.limits);
    webapp::http::Headers headers;
    error_code error;
    bhttp::read_header(connection, buffer, parser, error);
    if (!error) {
      headers = head_fields(parser, options);
      error = check_framing(parser);
    }
    if (!error && !parser.is_done()) bhttp::read(connection, buffer, parser, error);
    exchange.request_end = position();
    if (error) {
      if (const std::optional<Refusal> refusal = refusal_for(error)) {
        BeastResponse response = refusal_response(*refusal, options);
        written(exchange, response);
      }
      break;
    }
    Job job = job_of(parser, std::move(headers), "");
    exchange.handled = true;
    BeastResponse response = answer(handler, job, options);
    const bool keep_alive = response.keep_alive();
    written(exchange, response);
    if (!keep_alive) break;
  }
  return exchanges;
}

class Server::Impl : public Core {
 public:
  using Core::Core;
};

Server::Server(webapp::http::Handler handler, Options options)
    : worker_stop_timeout_(options.limits.worker_stop_timeout) {
  if (options.threads < 1 || options.port < 0 || options.port > 65535 ||
      (options.ident && (!is_field_value(*options.ident)))) {
    throw std::invalid_argument(BAD_OPTIONS);
  }
  const int threads = options.threads;
  impl_ = std::make_shared<Impl>(std::move(handler), std::move(options));
  port_ = impl_->acceptor.local_endpoint().port();
  try {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([impl = impl_] { impl->run_worker(); });
  } catch (...) {
    impl_->close();
    throw;
  }
  impl_->accept();
}

Server::~Server() {
  impl_->close();
  const auto deadline = std::chrono::steady_clock::now() + worker_stop_timeout_;
  for (auto& worker : workers_) {
    worker.join_for(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  }
}

void Server::run() { impl_->run(); }

void Server::close() { impl_->close(); }

}  // namespace desktop::http_server
